/*
 * Cuts a URL into its parts from left to right and then takes the authority apart into host and
 * port. A view of the remaining text shrinks as each part is taken off, so the order of the steps
 * decides which delimiter wins. Text without a valid scheme or without "//" still splits, with
 * those parts left empty and the remainder going to the path, query and fragment.
 */
#include "app/api/url.h"

namespace velko::api {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<SplitUrl> split_url(std::string_view url) {
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20; the cast
    // lets them through.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  SplitUrl out;
  std::string_view rest = url;

  const auto colon = rest.find(':');
  // A colon ends a scheme only if everything before it fits the scheme rule. "/a:b" therefore has
  // none and stays a path, while "localhost:80" gives scheme "localhost" and path "80".
  if (colon != std::string_view::npos && colon > 0) {
    bool valid = true;
    for (std::size_t i = 0; i < colon; ++i) valid = valid && is_scheme_char(rest[i], i == 0);
    if (valid) {
      for (std::size_t i = 0; i < colon; ++i) out.scheme.push_back(lower(rest[i]));
      rest.remove_prefix(colon + 1);
    }
  }

  if (rest.size() >= 2 && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    out.has_authority = true;
    out.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }

  // The fragment must go before the query: "/a#b?c" has the fragment "b?c" and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.path = std::string(rest);

  std::string_view hostport = out.authority;
  // The last "@" ends the user information, so "a@b@host" has the host "host".
  if (const auto at = hostport.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    hostport.remove_prefix(at + 1);
  }
  std::string_view host = hostport;
  std::string_view port;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = hostport.substr(1, close - 1);
    out.bracketed = true;
    const auto after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else if (const auto c = hostport.rfind(':'); c != std::string_view::npos) {
    host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
    has_port = true;
  }
  for (char ch : host) out.host.push_back(lower(ch));
  if (has_port) {
    out.port_text = std::string(port);
    // "host:" is accepted with an empty port_text and no port.
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (char ch : port) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        // Testing after each digit keeps the value far below the 32-bit limit however long the
        // text is. "65536" is refused at its last digit, and "0080" gives 80.
        if (value > 65535) return std::nullopt;
      }
      out.port = static_cast<std::uint16_t>(value);
    }
  }
  return out;
}

}  // namespace velko::api
