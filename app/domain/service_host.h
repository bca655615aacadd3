#pragma once

#include <string_view>

namespace velko {

// The service's one web host: its pages, the first-party links and the default base URL.
// A deployment value; "velko.example" is reserved, so no request reaches a stranger's host.
inline constexpr std::string_view SERVICE_WEB_HOST = "velko.example";

}  // namespace velko
