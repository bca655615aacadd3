#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velko::services {

// The first share link of a pasted material, exactly as it stands there (minus trailing
// punctuation), or "" when the material holds no usable link.
std::string first_valid_link(std::string_view material);

bool contains_valid_link(std::string_view material);

// 1-based positions, ascending, of the materials that hold no usable link.
std::vector<int> invalid_material_numbers(const std::vector<std::string>& items);

namespace detail {
bool is_valid_candidate(std::string_view candidate);
}  // namespace detail

}  // namespace velko::services
