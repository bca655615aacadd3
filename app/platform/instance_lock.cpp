#include "app/platform/instance_lock.h"

#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velko::platform {

namespace fs = std::filesystem;

#ifdef _WIN32

std::optional<FileLock> FileLock::try_acquire(const fs::path& file) {
  // A link or junction at the name is opened as itself, never followed, and then refused.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "open lock file");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(handle);
    throw std::system_error(ERROR_INVALID_FUNCTION, std::system_category(), "lock file is not a regular file");
  }
  OVERLAPPED whole{};
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
    throw std::system_error(static_cast<int>(error), std::system_category(), "lock file");
  }
  FileLock lock;
  lock._handle = handle;
  return lock;
}

void FileLock::release() noexcept {
  // Closing the handle drops its lock.
  if (_handle != nullptr) ::CloseHandle(static_cast<HANDLE>(_handle));
  _handle = nullptr;
}

bool FileLock::held() const noexcept { return _handle != nullptr; }

FileLock::FileLock(FileLock&& other) noexcept : _handle(std::exchange(other._handle, nullptr)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    _handle = std::exchange(other._handle, nullptr);
  }
  return *this;
}

#else

std::optional<FileLock> FileLock::try_acquire(const fs::path& file) {
  int fd;
  do {
    // Close-on-exec: a program this one starts (a file browser, a player) must not inherit it.
    // Non-blocking: a pipe or a device at the name must not hold the start up before it is refused.
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open lock file");
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), "lock file is not a regular file");
  }
  // flock, not fcntl: its lock belongs to this open, so a second open in the same process is
  // refused as well, and closing some other descriptor of the file does not drop it.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "lock file");
  }
  FileLock lock;
  lock._fd = fd;
  return lock;
}

void FileLock::release() noexcept {
  if (_fd >= 0) ::close(_fd);  // drops the lock
  _fd = -1;
}

bool FileLock::held() const noexcept { return _fd >= 0; }

FileLock::FileLock(FileLock&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    _fd = std::exchange(other._fd, -1);
  }
  return *this;
}

#endif

FileLock::~FileLock() { release(); }

LockEntryUnusable::LockEntryUnusable(fs::path entry)
    : std::runtime_error("the profile lock cannot be taken: " + entry.string()), _entry(std::move(entry)) {}

namespace {

#ifdef _WIN32
// Windows tells nothing of a folder's rights up front: a file made there and dropped at once does.
bool folder_writable(const fs::path& folder) {
  HANDLE probe = ::CreateFileW((folder / L"write.probe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_EXISTS;
  ::CloseHandle(probe);
  return true;
}
#else
// A folder this process may create entries in (effective ids; an immutable folder or a
// read-only mount says no even to root).
bool folder_writable(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec) && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}
#endif

// A lock of `folder` that cannot be used is no lock: only a folder that cannot be written
// may go without one.
void require_unwritable(const fs::path& folder, const fs::path& file) {
  if (folder_writable(folder)) throw LockEntryUnusable(file);
}

// Whether the copy that holds `folder` still has its window open.
bool window_open(const fs::path& folder) {
  try {
    // Taken only for a moment: the holder's own lock is never given up while its window is open.
    return !FileLock::try_acquire(folder / InstanceLock::WINDOW_LOCK_FILE_NAME).has_value();
  } catch (const std::system_error&) {
    return false;  // cannot tell; wait for the holder as for a closing one
  }
}

enum class Attempt { taken, unusable, give_up };

// Tries the lock on `file` until it is taken, the file cannot be used at all, or `keep_trying`
// (asked after each refusal) says no; sleeps `poll` between tries.
template <typename KeepTrying>
Attempt lock_file(const fs::path& file, std::chrono::milliseconds poll, std::vector<FileLock>& held,
                  KeepTrying&& keep_trying) {
  while (true) {
    std::optional<FileLock> lock;
    try {
      lock = FileLock::try_acquire(file);
    } catch (const std::system_error&) {
      return Attempt::unusable;
    }
    if (lock) {
      held.push_back(std::move(*lock));
      return Attempt::taken;
    }
    if (!keep_trying()) return Attempt::give_up;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace

std::optional<InstanceLock> InstanceLock::acquire(const std::vector<fs::path>& folders, const Options& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  const auto before_deadline = [&] { return std::chrono::steady_clock::now() < deadline; };
  bool waiting = false;
  InstanceLock result;
  for (const fs::path& folder : folders) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);  // a folder that cannot be made fails the open below
    const Attempt attempt = lock_file(folder / LOCK_FILE_NAME, options.poll, result._folders, [&] {
      if (window_open(folder) || !before_deadline()) return false;
      if (!waiting) {
        waiting = true;
        if (options.on_wait) options.on_wait();
      }
      return true;
    });
    if (attempt == Attempt::give_up) return std::nullopt;
    if (attempt == Attempt::unusable) require_unwritable(folder, folder / LOCK_FILE_NAME);
  }
  for (const fs::path& folder : folders) {
    // A later start may be looking whether a window is open here; it lets go at once. A mark
    // held until the deadline says that a window is open on this profile.
    const fs::path file = folder / WINDOW_LOCK_FILE_NAME;
    const Attempt attempt = lock_file(file, options.poll, result._windows, before_deadline);
    if (attempt == Attempt::give_up) return std::nullopt;
    if (attempt == Attempt::unusable) require_unwritable(folder, file);
  }
  return result;
}

}  // namespace velko::platform
