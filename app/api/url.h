#pragma once

// A small URL splitter for the two places that judge URLs from outside the program: the base
// URL of the settings and the first-party links of the account answer. It splits into scheme,
// authority, path, query and fragment, refuses control characters anywhere rather than dropping
// them (what is judged is then exactly what is handed on), and never decodes or normalises
// anything. A space is no control character: it stays where it stands and is judged there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velko::api {

struct SplitUrl {
  std::string scheme;      // lower-cased; empty when the text has none
  bool has_authority = false;
  std::string authority;   // as written, between "//" and the path
  bool has_userinfo = false;  // any "@" in the authority, even with nothing before it
  std::string host;        // lower-cased (ASCII), without brackets, port or user information
  bool bracketed = false;  // the host was written in brackets (an IP literal)
  std::string port_text;   // as written after the last ":" of the host part; may be empty
  std::optional<std::uint16_t> port;  // none when absent or empty
  std::string path;
  std::string query;       // without the "?"
  std::string fragment;    // without the "#"
};

// Splits `url`. No value when the text holds a control character (below U+0020 or U+007F), or
// when a port is given that is not a number from 0 to 65535.
std::optional<SplitUrl> split_url(std::string_view url);

}  // namespace velko::api
