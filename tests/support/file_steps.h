#pragma once

// Watches the file layer's disk-changing steps on this thread (and on the threads it hands file
// work to) and can spoil one of them: fail it as a failing disk would (the step does not
// happen, its caller sees the error), or stop the writer there as a kill would (that step and
// every later one, on any thread, fail without touching the disk, so clean-up code cannot
// change what the next process finds).

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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
  // The file the step acts on: the path, or for a step on an open file the one its thread
  // last created or opened (steps on open files carry no path of their own).
  std::filesystem::path file;
};

// Safe to use from many threads: work that the watching thread hands to others runs under its
// hook there too, and one kill stops them all.
class FileStepWatch {
 public:
  using Choice = std::function<bool(const FileStepRecord&)>;

  // Spoils the step with this 1-based index; 0 spoils none and only records.
  explicit FileStepWatch(std::size_t spoiled_step = 0, Spoil spoil = Spoil::none)
      : FileStepWatch(std::vector<std::pair<std::size_t, Spoil>>{{spoiled_step, spoil}}) {}

  // Spoils each listed step in its own way: a failed step and a stop later on, say.
  explicit FileStepWatch(std::vector<std::pair<std::size_t, Spoil>> spoils)
      : FileStepWatch(Choice(), Spoil::none, std::move(spoils)) {}

  // Spoils the first step that `choose` picks, whichever thread takes it.
  FileStepWatch(Choice choose, Spoil spoil) : FileStepWatch(std::move(choose), spoil, {}) {}

  // Every step that was attempted, spoiled ones included, in the order they were attempted.
  std::vector<FileStepRecord> steps() const {
    const std::lock_guard lock(_mutex);
    return _steps;
  }

  // Whether a step was spoiled.
  bool spoiled() const {
    const std::lock_guard lock(_mutex);
    return _spoiled_done;
  }

  std::string describe(std::size_t index) const {
    const std::lock_guard lock(_mutex);
    if (index == 0 || index > _steps.size()) return "step " + std::to_string(index);
    const FileStepRecord& record = _steps[index - 1];
    return "step " + std::to_string(index) + " " + file_step_name(record.step) + " " +
           record.path.filename().string();
  }

 private:
  FileStepWatch(Choice choose, Spoil spoil, std::vector<std::pair<std::size_t, Spoil>> spoils)
      : _spoils(std::move(spoils)), _choose(std::move(choose)), _spoil(spoil),
        _hook([this](FileStep step, const std::filesystem::path& path) { on_step(step, path); }) {}

  void on_step(FileStep step, const std::filesystem::path& path) {
    const std::lock_guard lock(_mutex);
    std::filesystem::path& open_file = _open_files[std::this_thread::get_id()];
    if (step == FileStep::create || step == FileStep::open) open_file = path;
    _steps.push_back({step, path, path.empty() ? open_file : path});
    if (_dead) throw std::system_error(EIO, std::generic_category());
    for (const auto& [index, spoil] : _spoils) {
      if (spoil == Spoil::none || _steps.size() != index) continue;
      spoil_now(spoil);
    }
    if (_spoil == Spoil::none || _spoiled_done || !_choose || !_choose(_steps.back())) return;
    spoil_now(_spoil);
  }

  void spoil_now(Spoil spoil) {
    _spoiled_done = true;
    if (spoil == Spoil::crash) _dead = true;
    throw std::system_error(spoil == Spoil::fail_enospc ? ENOSPC : EIO, std::generic_category());
  }

  mutable std::mutex _mutex;
  std::vector<std::pair<std::size_t, Spoil>> _spoils;
  Choice _choose;
  Spoil _spoil;
  bool _dead = false;
  bool _spoiled_done = false;
  std::vector<FileStepRecord> _steps;
  std::map<std::thread::id, std::filesystem::path> _open_files;
  platform::ScopedFileStepHook _hook;
};

}  // namespace velko::testing
