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
#include <unistd.h>
#endif

namespace velko::platform {

namespace fs = std::filesystem;

#ifdef _WIN32

std::optional<FileLock> FileLock::try_acquire(const fs::path& file) {
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "open lock file");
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
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open lock file");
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

namespace {

// Whether the copy that holds `folder` still has its window open.
bool window_open(const fs::path& folder) {
  try {
    // Taken only for a moment: the holder's own lock is never given up while its window is open.
    return !FileLock::try_acquire(folder / InstanceLock::WINDOW_LOCK_FILE_NAME).has_value();
  } catch (const std::system_error&) {
    return false;  // cannot tell; wait for the holder as for a closing one
  }
}

}  // namespace

namespace {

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
  }
  for (const fs::path& folder : folders) {
    // A later start may be looking whether a window is open here; it lets go at once.
    lock_file(folder / WINDOW_LOCK_FILE_NAME, options.poll, result._windows, before_deadline);
  }
  return result;
}

}  // namespace velko::platform
