/*
 * Parses JSON with a limit on nesting, turns JSON values into text and compares them with a
 * version number.
 */
#include "app/storage/json_values.h"

#include <cstdint>
#include <stdexcept>

namespace velko::storage::detail {
using nlohmann::json;

namespace {
constexpr int MAX_JSON_DEPTH = 512;
}

json parse_bounded_json(const std::string& content) {
  // The parser calls this while it reads, so the exception stops a document that nests too deeply
  // before the whole tree is built. Returning true keeps the value.
  return json::parse(content, [](int depth, json::parse_event_t, json&) {
    if (depth > MAX_JSON_DEPTH) throw std::invalid_argument("nested too deeply");
    return true;
  });
}

std::string json_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Invalid UTF-8 becomes a replacement character instead of an exception.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_json_version(const json& value, int version) {
  if (value.is_number_integer()) return value.get<std::int64_t>() == version;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == static_cast<std::uint64_t>(version);
  if (value.is_number_float()) return value.get<double>() == version;
  return false;
}

}  // namespace velko::storage::detail
