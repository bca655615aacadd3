#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velko::transfers {

// A URL split into its parts the way the download rules reason about them. `scheme`
// is lower case; `netloc` is the authority exactly as written, present only after a "//"
// (an empty one still counts as present).
struct UrlParts {
  std::string scheme{};
  std::string netloc{};
  std::string path{};
  std::optional<std::string> query{};
  std::optional<std::string> fragment{};
  bool has_authority = false;

  // User information before the last "@" of the authority.
  std::string username() const;
  std::string password() const;
  // Host in lower case with IPv6 brackets removed; empty when there is none.
  std::string hostname() const;
  // The port text after the host, empty when absent.
  std::string port_text() const;
  // The port number; std::invalid_argument when the port is not 0-65535 in decimal.
  std::optional<int> port() const;
};

// Splits a URL text. Never fails on ordinary text; std::invalid_argument for an authority
// with unbalanced IPv6 brackets.
UrlParts split_url(std::string_view value);

// Recomposes scheme, authority, path, query and fragment as RFC 3986 section 5.3 does: each
// part that is present is written, also when it is empty.
std::string compose_url(const UrlParts& parts);

// Resolves a URI reference against an absolute base URL (RFC 3986 section 5.2, strict: a
// reference with a scheme keeps its own authority, or none).
std::string resolve_reference(std::string_view base, std::string_view reference);

// Percent-encodes every byte except the unreserved ones (letters, digits, "-._~").
std::string percent_encode_unreserved(std::string_view value);

}  // namespace velko::transfers
