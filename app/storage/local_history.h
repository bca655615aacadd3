#pragma once

// The window's task list between runs: one plain JSON file, newest tasks first.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/task_state.h"

namespace velko::storage {

class LocalHistoryStore {
 public:
  static constexpr int VERSION = 1;
  static constexpr std::size_t MAX_TASKS = 200;
  static constexpr std::uintmax_t MAX_BYTES = 2097152;
  // Most file names kept per task, and the longest name (in characters) read back.
  static constexpr std::size_t MAX_FILES = 256;
  static constexpr std::size_t MAX_FILE_NAME_CHARS = 255;
  // Waits between attempts to move the new file over the old one when access is denied.
  static constexpr std::chrono::milliseconds REPLACE_RETRY_DELAYS[] = {std::chrono::milliseconds(20),
                                                                       std::chrono::milliseconds(80)};

  // Test seams; empty means the real sleep and the real atomic replace.
  struct Options {
    std::function<void(std::chrono::microseconds)> sleep;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> replace;
  };

  // Touches no file.
  explicit LocalHistoryStore(std::filesystem::path path, Options options = {});

  // The stored tasks in file order (at most MAX_TASKS entries looked at, invalid ones
  // skipped); empty for a missing, oversized, malformed or foreign file. Only a failing
  // existence test reaches the caller (std::system_error).
  std::vector<models::DownloadTask> load() const;

  // Replaces the file with the first MAX_TASKS tasks; on failure the old file stays as it was
  // and the fault (std::system_error, or std::invalid_argument for text that cannot be
  // encoded) reaches the caller.
  void save(const std::vector<models::DownloadTask>& tasks) const;

  // Deletes the file; a missing file is fine.
  void clear() const;

  static nlohmann::ordered_json _encode(const models::DownloadTask& task);
  // Throws std::invalid_argument (or a JSON type error) for an invalid task object.
  static models::DownloadTask _decode(const nlohmann::json& item);

  std::filesystem::path path;

 private:
  Options _options;
};

}  // namespace velko::storage
