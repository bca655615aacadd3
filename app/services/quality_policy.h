#pragma once

#include <string_view>

namespace velko::services {

namespace detail {

// The quality tier of a service label: a picture height, or 10000 for a source rendition.
int label_tier(std::string_view label);

}  // namespace detail

}  // namespace velko::services
