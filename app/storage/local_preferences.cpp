/*
 * Keeps one folder path in a small JSON object, put together as text and read back through a JSON
 * parser. Both directions trim the text and put it through _valid_path_text, so saving and loading
 * apply one rule. Loading turns every fault after its existence test into no value, while saving
 * passes its faults on to the caller.
 */
#include "app/storage/local_preferences.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "app/domain/text.h"
#include "app/platform/file_ops.h"
#include "app/storage/json_values.h"

namespace velko::storage {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

#ifdef _WIN32
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

}  // namespace

bool LocalPreferencesStore::_valid_path_text(std::string_view value) {
  return !value.empty() && value.find('\0') == std::string_view::npos && text::is_valid_utf8(value) &&
         text::utf8_length(value) <= MAX_PATH_CHARS;
}

std::optional<fs::path> LocalPreferencesStore::load_output_dir() const {
  if (!platform::exists_following_links(path)) return std::nullopt;
  try {
    if (platform::file_size(path) > MAX_BYTES) return std::nullopt;
    const std::vector<std::uint8_t> bytes = platform::read_file(path, MAX_BYTES, false);
    // The file may have grown since its size was asked, so the bytes really read are measured too.
    if (bytes.size() > MAX_BYTES) return std::nullopt;
    const std::string content(bytes.begin(), bytes.end());
    // The parser would skip a byte-order mark silently; the file must not have one.
    if (content.starts_with("\xEF\xBB\xBF") || !text::is_valid_utf8(content)) return std::nullopt;
    const json data = detail::parse_bounded_json(content);
    if (!data.is_object()) return std::nullopt;
    const auto version = data.find("version");
    if (version == data.end() || !detail::is_json_version(*version, VERSION)) return std::nullopt;
    const auto member = data.find("output_dir");
    // A missing member becomes empty text, which the path check then refuses.
    const std::string folder = text::strip(member == data.end() ? std::string() : detail::json_text(*member));
    if (!_valid_path_text(folder)) return std::nullopt;
    return platform::expand_user(fs::path(folder));
  } catch (...) {
    return std::nullopt;
  }
}

void LocalPreferencesStore::save_output_dir(const fs::path& output_dir) const {
  std::string folder;
  try {
    folder = text::strip(platform::path_text(platform::expand_user(output_dir)));
  } catch (const std::system_error&) {
    throw;
  } catch (...) {
    throw std::invalid_argument("invalid output directory");
  }
  // Blank input has been trimmed to nothing and stops here, before any folder is created.
  if (!_valid_path_text(folder)) throw std::invalid_argument("invalid output directory");

  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::string content = "{";
  content += LINE_END;
  // Must stay equal to VERSION, which load_output_dir asks for.
  content += "  \"version\": 1,";
  content += LINE_END;
  // dump adds the quotes and the escapes, so C:\Data is stored as "C:\\Data".
  content += "  \"output_dir\": " + json(folder).dump(-1, ' ', false, json::error_handler_t::strict);
  content += LINE_END;
  content += "}";
  // Appending keeps the temporary beside its target: prefs.json gives prefs.json.tmp.
  fs::path temporary = path;
  temporary += ".tmp";
  platform::AtomicWriteOptions options;
  options.sync = false;
  options.temporary_path = temporary;
  platform::write_file_atomically(path, content, options);
}

}  // namespace velko::storage
