#pragma once

// Base64 of RFC 4648 with the standard alphabet and "=" padding, no line breaks: the only form
// the sealed envelope speaks. The decoder refuses everything else, white space included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::api {

std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// No value for a character outside the alphabet, a length that is not a multiple of four,
// padding anywhere but in the last one or two places, or anything after the padding.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace velko::api
