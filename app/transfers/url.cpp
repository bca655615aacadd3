/*
 * Splits URL text into parts, puts parts back together and resolves a reference, such as a
 * redirect target, against a base. split_url does the parsing once and keeps the authority as
 * written; the UrlParts methods cut user, host and port out of it on demand. resolve_reference
 * splits both texts, picks each part from one or the other, cleans the path and hands the outcome
 * to compose_url. Query and fragment are optionals throughout, so an empty "?" survives the round
 * trip while an absent one is not invented.
 */
#include "app/transfers/url.h"

#include <stdexcept>
#include <vector>

namespace velko::transfers {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Cuts at the last "@", so an earlier "@" inside the user information is not taken for the start
// of the host: "a@b@host:80" gives "host:80".
std::string host_and_port(const std::string& netloc) {
  auto at = netloc.rfind('@');
  return at == std::string::npos ? netloc : netloc.substr(at + 1);
}

// Moves the path from input to output one segment at a time and drops the last output segment on
// "..". For "/a/b/../c" the output grows to "/a/b", shrinks to "/a" and ends as "/a/c". Each round
// shortens the input or turns it into "/", which the next round consumes, so the loop ends.
std::string remove_dot_segments(std::string input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Keeps the slash that starts the next segment. With an empty output there is nothing to
      // drop, so "/../x" becomes "/x" and cannot climb above the root.
      input = input == "/.." ? "/" : input.substr(3);
      auto slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      std::size_t start = input[0] == '/' ? 1 : 0;
      auto next = input.find('/', start);
      if (next == std::string::npos) next = input.size();
      output += input.substr(0, next);
      input.erase(0, next);
    }
  }
  return output;
}

// Replaces everything after the last slash of the base path: "/a/b" with "c" gives "/a/c". A base
// with a host but no path gets a leading slash, or the reference would run into the host name.
std::string merge_paths(const UrlParts& base, const std::string& reference_path) {
  if (base.has_authority && base.path.empty()) return "/" + reference_path;
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return reference_path;
  return base.path.substr(0, slash + 1) + reference_path;
}

}  // namespace

std::string UrlParts::username() const {
  auto at = netloc.rfind('@');
  if (at == std::string::npos) return {};
  std::string info = netloc.substr(0, at);
  auto colon = info.find(':');
  return colon == std::string::npos ? info : info.substr(0, colon);
}

std::string UrlParts::password() const {
  auto at = netloc.rfind('@');
  if (at == std::string::npos) return {};
  std::string info = netloc.substr(0, at);
  // Splits at the first colon, as username() does, so "user:pa:ss@host" has the password "pa:ss".
  // No colon and nothing after the colon both give an empty text.
  auto colon = info.find(':');
  return colon == std::string::npos ? std::string() : info.substr(colon + 1);
}

std::string UrlParts::hostname() const {
  std::string hostport = host_and_port(netloc);
  // Brackets are handled before the colon search because an IPv6 address contains colons itself:
  // "[::1]:8080" gives "::1".
  if (auto open = hostport.find('['); open != std::string::npos) {
    auto close = hostport.find(']', open);
    if (close == std::string::npos) return {};
    return ascii_lower(hostport.substr(open + 1, close - open - 1));
  }
  auto colon = hostport.find(':');
  return ascii_lower(colon == std::string::npos ? hostport : hostport.substr(0, colon));
}

std::string UrlParts::port_text() const {
  std::string hostport = host_and_port(netloc);
  std::size_t from = 0;
  // Starts looking behind the bracket, so a colon inside an IPv6 address is not read as the port
  // separator.
  if (auto close = hostport.find(']'); close != std::string::npos) from = close + 1;
  auto colon = hostport.find(':', from);
  return colon == std::string::npos ? std::string() : hostport.substr(colon + 1);
}

std::optional<int> UrlParts::port() const {
  std::string text = port_text();
  // "host" and "host:" both count as having no port.
  if (text.empty()) return std::nullopt;
  // Leading zeros are allowed ("0443" is port 443); the value alone must fit.
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) throw std::invalid_argument("invalid port");
    value = value * 10 + (c - '0');
    // Checked after each digit, not at the end: the value never exceeds 65535 before the next
    // multiplication, so a long run of digits cannot overflow the int.
    if (value > 65535) throw std::invalid_argument("invalid port");
  }
  return value;
}

UrlParts split_url(std::string_view value) {
  // Leading and trailing controls and blanks go, and tabs and line breaks vanish anywhere,
  // so that a stray line break cannot smuggle a second URL into the request.
  std::size_t begin = 0, end = value.size();
  while (begin < end && static_cast<unsigned char>(value[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(value[end - 1]) <= 0x20) --end;
  std::string text;
  for (char c : value.substr(begin, end - begin)) {
    if (c != '\t' && c != '\r' && c != '\n') text += c;
  }

  UrlParts parts;
  auto colon = text.find(':');
  // A scheme needs a leading letter and only letters, digits, "+", "-" or "." up to the first
  // colon. Otherwise the colon stays in the path, as in "a/b:c". Note that "host:80/x" without
  // slashes is read as scheme "host" with path "80/x".
  if (colon != std::string::npos && colon > 0 && is_alpha(text[0])) {
    bool valid = true;
    for (std::size_t i = 1; i < colon; ++i) {
      char c = text[i];
      if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) valid = false;
    }
    if (valid) {
      parts.scheme = ascii_lower(text.substr(0, colon));
      text.erase(0, colon + 1);
    }
  }
  if (text.starts_with("//")) {
    auto stop = text.find_first_of("/?#", 2);
    if (stop == std::string::npos) stop = text.size();
    parts.netloc = text.substr(2, stop - 2);
    parts.has_authority = true;
    text.erase(0, stop);
    bool open = parts.netloc.find('[') != std::string::npos;
    bool close = parts.netloc.find(']') != std::string::npos;
    if (open != close) throw std::invalid_argument("invalid IPv6 URL");
  }
  // The fragment must be cut before the query, because a "?" after the "#" belongs to the
  // fragment: "/a#b?c" has no query.
  if (auto hash = text.find('#'); hash != std::string::npos) {
    parts.fragment = text.substr(hash + 1);
    text.erase(hash);
  }
  if (auto question = text.find('?'); question != std::string::npos) {
    parts.query = text.substr(question + 1);
    text.erase(question);
  }
  parts.path = text;
  return parts;
}

std::string compose_url(const UrlParts& parts) {
  std::string out;
  if (!parts.scheme.empty()) out += parts.scheme + ":";
  // Never "//" for a URL without an authority: "https:host/path" must not gain a host.
  if (parts.has_authority) out += "//" + parts.netloc;
  out += parts.path;
  if (parts.query) out += "?" + *parts.query;
  if (parts.fragment) out += "#" + *parts.fragment;
  return out;
}

std::string resolve_reference(std::string_view base_text, std::string_view reference_text) {
  UrlParts base = split_url(base_text);
  UrlParts ref = split_url(reference_text);
  UrlParts target;
  if (!ref.scheme.empty()) {
    target = ref;
    target.path = remove_dot_segments(ref.path);
  } else {
    if (ref.has_authority) {
      target.netloc = ref.netloc;
      target.has_authority = true;
      target.path = remove_dot_segments(ref.path);
      target.query = ref.query;
    } else {
      if (ref.path.empty()) {
        target.path = base.path;
        // Only a reference without a path can inherit the base query, and one with its own query,
        // even an empty one, replaces it.
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.starts_with("/")) {
          target.path = remove_dot_segments(ref.path);
        } else {
          target.path = remove_dot_segments(merge_paths(base, ref.path));
        }
        target.query = ref.query;
      }
      target.netloc = base.netloc;
      target.has_authority = base.has_authority;
    }
    target.scheme = base.scheme;
  }
  // The base fragment is never inherited.
  target.fragment = ref.fragment;
  return compose_url(target);
}

std::string percent_encode_unreserved(std::string_view value) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  // Bytes are read as unsigned, since a negative char would make the shifted index below negative.
  // A blank becomes "%20" and the UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : value) {
    if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

}  // namespace velko::transfers
