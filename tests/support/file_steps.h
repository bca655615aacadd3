#pragma once

// Watches the file layer's disk-changing steps on this thread and can spoil one of them: fail
// it as a failing disk would (the step does not happen, its caller sees the error), or stop
// the writer there as a kill would (that step and every later one fail without touching the
// disk, so clean-up code cannot change what the next process finds).

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/platform/file_ops.h"

namespace velko::testing {

using platform::FileStep;

inline const char* file_step_name(FileStep step) {
  switch (step) {
    case FileStep::create: return "create";
    case FileStep::open: return "open";
    case FileStep::write: return "write";
    case FileStep::sync: return "sync";
    case FileStep::close: return "close";
    case FileStep::rename: return "rename";
    case FileStep::remove: return "remove";
    case FileStep::sync_directory: return "sync_directory";
  }
  return "?";
}

enum class Spoil { none, fail_eio, fail_enospc, crash };

inline const char* spoil_name(Spoil spoil) {
  switch (spoil) {
    case Spoil::none: return "none";
    case Spoil::fail_eio: return "EIO";
    case Spoil::fail_enospc: return "ENOSPC";
    case Spoil::crash: return "crash";
  }
  return "?";
}

struct FileStepRecord {
  FileStep step;
  std::filesystem::path path;
};

class FileStepWatch {
 public:
  // Spoils the step with this 1-based index; 0 spoils none and only records.
  explicit FileStepWatch(std::size_t spoiled_step = 0, Spoil spoil = Spoil::none)
      : FileStepWatch(std::vector<std::pair<std::size_t, Spoil>>{{spoiled_step, spoil}}) {}

  // Spoils each listed step in its own way: a failed step and a stop later on, say.
  explicit FileStepWatch(std::vector<std::pair<std::size_t, Spoil>> spoils)
      : _spoils(std::move(spoils)), _hook([this](FileStep step, const std::filesystem::path& path) {
          on_step(step, path);
        }) {}

  // Every step that was attempted, spoiled ones included.
  const std::vector<FileStepRecord>& steps() const { return _steps; }

  std::string describe(std::size_t index) const {
    if (index == 0 || index > _steps.size()) return "step " + std::to_string(index);
    const FileStepRecord& record = _steps[index - 1];
    return "step " + std::to_string(index) + " " + file_step_name(record.step) + " " +
           record.path.filename().string();
  }

 private:
  void on_step(FileStep step, const std::filesystem::path& path) {
    _steps.push_back({step, path});
    if (_dead) throw std::system_error(EIO, std::generic_category());
    for (const auto& [index, spoil] : _spoils) {
      if (spoil == Spoil::none || _steps.size() != index) continue;
      if (spoil == Spoil::crash) _dead = true;
      throw std::system_error(spoil == Spoil::fail_enospc ? ENOSPC : EIO, std::generic_category());
    }
  }

  std::vector<std::pair<std::size_t, Spoil>> _spoils;
  bool _dead = false;
  std::vector<FileStepRecord> _steps;
  platform::ScopedFileStepHook _hook;
};

}  // namespace velko::testing
