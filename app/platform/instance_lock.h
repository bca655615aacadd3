#pragma once

// One running copy per profile. A copy holds an exclusive lock on a file in each of its
// profile folders for as long as it runs; the system drops the lock with the process, however
// it ends, so a copy that was killed never blocks the next start. While its window is open a
// copy also holds a second lock, so that a later start can tell a copy that is still in use
// (refused at once) from one that is closing (waited for).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velko::platform {

// An exclusive lock on one file, held by this open of it (two opens in one process exclude
// each other too) and dropped when it is released, destroyed or the process ends. The file
// is created when missing and never removed: removing a lock file races the next holder.
class FileLock {
 public:
  // The lock when it is free; nothing when another holder has it. Throws std::system_error
  // when the file cannot be opened (a missing folder, a link in its place, no permission) or
  // is not a regular file. A link at its name is never followed.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  void release() noexcept;
  bool held() const noexcept;

 private:
  FileLock() = default;
#ifdef _WIN32
  void* _handle = nullptr;
#else
  int _fd = -1;
#endif
};

// The lock of a folder that can be written cannot be taken: something other than a lock file
// stands at its name (a folder, a link, a pipe) or the file cannot be opened. Running without
// it would let a second copy in beside this one.
class LockEntryUnusable : public std::runtime_error {
 public:
  explicit LockEntryUnusable(std::filesystem::path entry);
  const std::filesystem::path& entry() const noexcept { return _entry; }

 private:
  std::filesystem::path _entry;
};

class InstanceLock {
 public:
  static constexpr char LOCK_FILE_NAME[] = "instance.lock";
  static constexpr char WINDOW_LOCK_FILE_NAME[] = "window.lock";

  struct Options {
    // How long a start waits for a copy whose window has closed to end.
    std::chrono::milliseconds wait{15000};
    std::chrono::milliseconds poll{50};
    // Called once when the start begins to wait for a closing copy.
    std::function<void()> on_wait;
  };

  // Locks every folder in order (each created when missing), then marks the window of this
  // copy open in each. Nothing when another copy holds a folder: at once while that copy's
  // window is open, else after `wait`; nothing as well when a window mark stays held until
  // then. A folder that cannot be written is left unlocked: what this copy keeps there cannot
  // be written either. LockEntryUnusable when a lock of any other folder cannot be taken.
  static std::optional<InstanceLock> acquire(const std::vector<std::filesystem::path>& folders,
                                             const Options& options);
  static std::optional<InstanceLock> acquire(const std::vector<std::filesystem::path>& folders) {
    return acquire(folders, Options{});
  }

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

  // This copy's window has closed; it only finishes its work. A start from now on waits for
  // the end of this copy instead of being refused.
  void window_closed() noexcept { _windows.clear(); }

 private:
  InstanceLock() = default;
  std::vector<FileLock> _folders;
  std::vector<FileLock> _windows;
};

}  // namespace velko::platform
