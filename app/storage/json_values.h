#pragma once

// Reading helpers shared by the plain JSON files (task history, preferences).

#include <nlohmann/json.hpp>

#include <string>

namespace velko::storage::detail {

// Parses `content`, refusing nesting deeper than anything these files hold: the text form of
// a nested value is built recursively, so a hostile file must not nest without bound.
nlohmann::json parse_bounded_json(const std::string& content);

// A string as it is; any other value by its JSON text.
std::string json_text(const nlohmann::json& value);

// True when `value` is the number `version` (1 and 1.0 alike).
bool is_json_version(const nlohmann::json& value, int version);

}  // namespace velko::storage::detail
