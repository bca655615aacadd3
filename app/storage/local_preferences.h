#pragma once

// The one lasting user choice, the output folder, in a small plain JSON file.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velko::storage {

class LocalPreferencesStore {
 public:
  static constexpr int VERSION = 1;
  static constexpr std::size_t MAX_PATH_CHARS = 4096;
  static constexpr std::size_t MAX_BYTES = 16384;

  // Touches no file.
  explicit LocalPreferencesStore(std::filesystem::path path) : path(std::move(path)) {}

  // The saved folder ("~" expanded), or none for a missing, oversized or malformed file. Only a
  // failing existence test reaches the caller (std::system_error).
  std::optional<std::filesystem::path> load_output_dir() const;

  // Throws std::invalid_argument("invalid output directory") before touching the disk for an
  // empty, NUL-holding or over-long folder text; file-system failures pass unchanged.
  void save_output_dir(const std::filesystem::path& output_dir) const;

  // Not empty, no NUL, at most MAX_PATH_CHARS characters (and well-formed UTF-8).
  static bool _valid_path_text(std::string_view value);

  std::filesystem::path path;
};

}  // namespace velko::storage
