/*
 * Wraps the operating system's file calls, Windows and POSIX, in functions that turn failures into
 * exceptions. Creating, writing, syncing, closing, renaming and removing first pass through
 * before_file_step, so a hook installed on the thread can watch or stop them. Files are opened by
 * open_checked, whose FileHandle owns the descriptor for the reads, writes and syncs that follow.
 * StagedFile and write_file_atomically combine these in a fixed order: write a temporary beside
 * the target, sync it, close it, then rename it over the target. Syncing the folder comes last,
 * and StagedFile leaves that to its caller.
 */
#include "app/platform/file_ops.h"

#include "app/domain/uuid.h"


#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velko::platform {
namespace fs = std::filesystem;

namespace {

// The error arrives by value, so it is read from errno before building the exception can change
// it.
[[noreturn]] void throw_errno(int error) {
  throw std::system_error(error, std::generic_category());
}

#ifdef _WIN32
// Must directly follow the failed call: another API call in between may replace the thread's last
// error.
[[noreturn]] void throw_last_error() {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
}
#endif

// Each thread starts with an empty hook, so a worker sees its caller's hook only if it installs a
// copy itself.
thread_local FileStepHook current_hook;

}  // namespace

// The old hook is saved before the new one takes its place, so nested scopes work as a stack. They
// must end in reverse order and on the thread that created them, because the destructor restores
// into that thread's own slot.
ScopedFileStepHook::ScopedFileStepHook(FileStepHook hook) : _previous(std::move(current_hook)) {
  current_hook = std::move(hook);
}

ScopedFileStepHook::~ScopedFileStepHook() { current_hook = std::move(_previous); }

// Returns a reference to this thread's slot, not a copy. Copy it before handing it to another
// thread, since it changes with each scope and ends with the thread.
const FileStepHook& installed_file_step_hook() { return current_hook; }

// Whatever the hook throws reaches the caller, so callers run this before the system call and a
// stopped step leaves the disk untouched.
void before_file_step(FileStep step, const fs::path& path) {
  if (current_hook) current_hook(step, path);
}

#ifdef _WIN32

EntryKind entry_kind(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return EntryKind::missing;
    throw std::system_error(static_cast<int>(error), std::system_category());
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Links and junctions only; other reparse points (cloud placeholders) are ordinary entries.
    WIN32_FIND_DATAW data{};
    // The attributes tell only that some reparse point is there; its kind, the tag, comes in
    // dwReserved0 of the find data.
    HANDLE find = ::FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) throw_last_error();
    ::FindClose(find);
    if (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)
      return EntryKind::symlink;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
  // `other` is not used on Windows: whatever is neither a link nor a folder counts as regular.
  return EntryKind::regular;
}

bool exists_following_links(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error) {
    if (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND ||
        error.value() == ERROR_CANT_RESOLVE_FILENAME)
      return false;
    if (status.type() == fs::file_type::not_found) return false;
    throw std::system_error(error);
  }
  return status.type() != fs::file_type::not_found;
}

bool is_access_denied(const std::error_code& error) {
  if (error.category() == std::system_category())
    return error.value() == ERROR_ACCESS_DENIED || error.value() == ERROR_SHARING_VIOLATION;
  // Errors built from errno, such as those of open_checked, are in the generic category and are
  // matched here rather than by Windows code.
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

void replace_file(const fs::path& from, const fs::path& to) {
  before_file_step(FileStep::rename, to);
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy, which
  // would not be atomic.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) throw_last_error();
}

// NTFS journals the rename itself; a folder cannot be flushed like a file there.
void sync_directory(const fs::path& folder) { before_file_step(FileStep::sync_directory, folder); }

bool remove_entry(const fs::path& path) {
  before_file_step(FileStep::remove, path);
  const EntryKind kind = entry_kind(path);
  if (kind == EntryKind::missing) return false;
  // Like unlink: a real folder is never removed here.
  if (kind == EntryKind::directory) throw std::system_error(EISDIR, std::generic_category());
  // entry_kind reports both sorts of link as `symlink`, so the attributes are asked again: a
  // directory link needs RemoveDirectoryW, a file link DeleteFileW.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A junction or directory link is removed as the entry itself, never recursively.
  const bool ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str())
                                                          : ::DeleteFileW(path.c_str());
  if (!ok) {
    const DWORD error = ::GetLastError();
    // The entry can vanish after the look above; that counts as nothing removed, like an entry
    // missing from the start.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    throw std::system_error(static_cast<int>(error), std::system_category());
  }
  return true;
}

#else

EntryKind entry_kind(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // ENOTDIR arises for a path such as "a/b" where "a" is a file: nothing can exist there, so it
    // is missing too.
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
    throw_errno(errno);
  }
  if (S_ISLNK(info.st_mode)) return EntryKind::symlink;
  if (S_ISREG(info.st_mode)) return EntryKind::regular;
  if (S_ISDIR(info.st_mode)) return EntryKind::directory;
  // Sockets, pipes and devices end up here.
  return EntryKind::other;
}

bool exists_following_links(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  // Errors outside this list, such as a parent folder that may not be searched, leave existence
  // unknown and are thrown rather than reported as absent.
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  throw_errno(errno);
}

bool is_access_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

void replace_file(const fs::path& from, const fs::path& to) {
  before_file_step(FileStep::rename, to);
  // rename() works only within one file system (EXDEV otherwise), which is one reason temporaries
  // are made beside their target.
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno);
}

void sync_directory(const fs::path& folder) {
  before_file_step(FileStep::sync_directory, folder);
  int fd;
  do {
    // The parent_path() of a bare name like "a.txt" is empty, which open() would reject; "." names
    // the same folder.
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_errno(errno);
  const FileHandle handle(fd);  // read-only: closing it can lose nothing
  while (::fsync(handle.get()) != 0) {
    if (errno == EINVAL) break;  // this file system keeps no folder to sync
    if (errno != EINTR) throw_errno(errno);
  }
}

bool remove_entry(const fs::path& path) {
  before_file_step(FileStep::remove, path);
  // Unlinks without looking first, so nothing can change between a check and the removal. A link
  // goes as itself, and a folder makes the call fail.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw_errno(errno);
}

#endif

bool is_link(const fs::path& path) noexcept {
  try {
    return entry_kind(path) == EntryKind::symlink;
  } catch (...) {
    return true;
  }
}

std::uintmax_t file_size(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // On failure the library returns the largest possible value, so the error is tested before the
  // size is used.
  if (error) throw std::system_error(error);
  return size;
}

// Also swallows what a hook throws, so destructors and catch blocks can call it without hiding the
// failure being handled.
void remove_entry_quietly(const fs::path& path) noexcept {
  try {
    remove_entry(path);
  } catch (...) {
  }
}

fs::path unique_temporary_sibling(const fs::path& target) {
  fs::path name = ".";
  name += target.filename();
  name += ".";
  name += uuid::uuid4_hex();
  name += ".tmp";
  // Staying in the target's folder keeps the later rename within one file system; for a bare
  // target name the result is a bare name too.
  return target.parent_path() / name;
}

// Splits the text at '/' and joins the parts worth keeping: "/a//b/./c/" gives "a", "", "b", ".",
// "c", "" and comes out as "/a/b/c". Nothing is looked up on the disk.
std::string path_text(const fs::path& path) {
  const std::string raw = path.generic_string();
  const bool absolute = !raw.empty() && raw.front() == '/';
  std::string out;
#ifdef _WIN32
  // Keep a drive or share prefix as it is.
  const fs::path root = path.root_name();
  out = root.generic_string();
  // For "C:/x" the prefix is "C:" and the rest "/x", so the path is rooted; "C:x" has no slash
  // after the drive and stays relative to it.
  const std::string rest = raw.substr(out.size());
  const bool rooted = !rest.empty() && rest.front() == '/';
#else
  const std::string& rest = raw;
  const bool rooted = absolute;
#endif
  (void)absolute;
  if (rooted) out += '/';
  std::size_t start = 0;
  bool first = true;
  // The last part ends at rest.size() and moves `start` one past it, which ends the loop. Empty
  // text gets one pass with an empty part.
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    // ".." is kept because dropping it with the part before it could name another place when that
    // part is a link.
    if (!part.empty() && part != ".") {
      // `first` is tracked apart from `out`, which may already hold the root; testing `out`
      // instead would turn "/a" into "//a".
      if (!first) out += '/';
      out += part;
      first = false;
    }
    start = end + 1;
  }
  // Reached for "", "." and "./", where no part survives and there is no root.
  if (out.empty()) out = ".";
#ifdef _WIN32
  for (char& c : out)
    if (c == '/') c = '\\';
#endif
  return out;
}

fs::path home_folder() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
  if (home && *home) return fs::path(home);
  throw std::runtime_error("no home folder");
#else
  const char* home = std::getenv("HOME");
  // A variable set to nothing counts as unset, so the account database is asked next.
  if (home && *home) return fs::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
    return fs::path(entry->pw_dir);
  throw std::runtime_error("no home folder");
#endif
}

fs::path expand_user(const fs::path& path) {
  const std::string text = path.generic_string();
  const bool plain = text == "~";
  // Another user's "~name" is not expanded and comes back unchanged.
  if (!plain && !(text.size() >= 2 && text[0] == '~' && text[1] == '/')) return path;
  fs::path home;
  try {
    home = home_folder();
  } catch (const std::runtime_error&) {
    return path;  // nothing to expand to: the path stays as given
  }
  return plain ? home : home / text.substr(2);
}

fs::path local_app_data_folder() {
  if (const char* value = std::getenv("LOCALAPPDATA"); value && *value) return fs::path(value);
#ifdef _WIN32
  return home_folder() / "AppData" / "Local";
#else
  // A relative value is ignored, since the folder would then depend on the current directory.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && fs::path(data).is_absolute())
    return fs::path(data);
  return home_folder() / ".local" / "share";
#endif
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (_fd >= 0) {
#ifdef _WIN32
      ::_close(_fd);
#else
      ::close(_fd);
#endif
    }
    _fd = other.release();
  }
  return *this;
}

// A failed close cannot be reported from here, so code that has written data calls close() first.
FileHandle::~FileHandle() {
  if (_fd >= 0) {
#ifdef _WIN32
    ::_close(_fd);
#else
    ::close(_fd);
#endif
  }
}

namespace {

void close_descriptor(int fd) {
#ifdef _WIN32
  if (::_close(fd) != 0) throw_errno(errno);
#else
  // After close() the descriptor is gone whatever it returns; EINTR must not be retried.
  if (::close(fd) != 0 && errno != EINTR) throw_errno(errno);
#endif
}

}  // namespace

void FileHandle::close() {
  if (_fd < 0) return;
  before_file_step(FileStep::close, {});
  // The handle is emptied before the descriptor is closed, so even after a failure the destructor
  // will not close the same number again, by then perhaps another file's. If the hook throws, the
  // handle still owns the descriptor and the destructor closes it.
  close_descriptor(release());
}

namespace {

FileHandle open_checked(const fs::path& path, int flags, bool require_regular) {
#ifdef _WIN32
  // No O_NOFOLLOW here: a reparse point is refused before opening instead.
  if (entry_kind(path) == EntryKind::symlink) throw std::system_error(ELOOP, std::generic_category());
  // _O_BINARY keeps line endings from being translated, and _O_NOINHERIT keeps the descriptor out
  // of child processes.
  int fd = ::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) throw_errno(errno);
  FileHandle file(fd);
  if (require_regular) {
    struct _stat64 info {};
    if (::_fstat64(fd, &info) != 0) throw_errno(errno);
    if ((info.st_mode & _S_IFMT) != _S_IFREG) throw_errno(EINVAL);
  }
  return file;
#else
  int fd;
  do {
    // The mode counts only when this call creates the file; an existing file keeps its own.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_errno(errno);
  // Owned before the checks below, so a throw from them closes the descriptor.
  FileHandle file(fd);
  if (require_regular) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw_errno(errno);
    // The kind is read from the open descriptor, not the path, so it describes the very file that
    // will be used.
    if (!S_ISREG(info.st_mode)) throw_errno(EINVAL);
  }
  return file;
#endif
}

}  // namespace

#ifdef _WIN32
FileHandle create_new_file(const fs::path& path) {
  before_file_step(FileStep::create, path);
  return open_checked(path, _O_WRONLY | _O_CREAT | _O_EXCL, false);
}

FileHandle open_for_writing_no_follow(const fs::path& path, bool truncate) {
  before_file_step(FileStep::open, path);
  return open_checked(path, _O_WRONLY | _O_CREAT | (truncate ? _O_TRUNC : _O_APPEND), true);
}
#else
// No check for a regular file is requested: with O_EXCL success means this call has just created
// one.
FileHandle create_new_file(const fs::path& path) {
  before_file_step(FileStep::create, path);
  // O_EXCL never follows a link: a dangling link at the path makes the create fail.
  return open_checked(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, false);
}

// O_NOFOLLOW guards the last component only; links among the parent folders are followed as usual.
FileHandle open_for_writing_no_follow(const fs::path& path, bool truncate) {
  before_file_step(FileStep::open, path);
  return open_checked(path, O_WRONLY | O_CREAT | O_NOFOLLOW | (truncate ? O_TRUNC : O_APPEND),
                      true);
}
#endif

std::vector<std::uint8_t> read_file(const fs::path& path, std::size_t max_bytes, bool no_follow) {
#ifdef _WIN32
  if (no_follow && entry_kind(path) == EntryKind::symlink)
    throw std::system_error(ELOOP, std::generic_category());
  FileHandle file = open_checked(path, _O_RDONLY, true);
#else
  FileHandle file = open_checked(path, O_RDONLY | (no_follow ? O_NOFOLLOW : 0), true);
#endif
  std::vector<std::uint8_t> data;
  // One byte beyond the limit is enough to show an excess. With max_bytes 10, a 25-byte file
  // yields 11 bytes and a 10-byte file yields 10.
  const std::size_t limit = max_bytes + 1;
  std::uint8_t chunk[65536];
  while (data.size() < limit) {
    // With max_bytes 100000 the first request is for 65536 bytes and the next, after a full read,
    // for 34465. A short read just means another round; only 0 marks the end of the file.
    const std::size_t want = std::min(sizeof chunk, limit - data.size());
#ifdef _WIN32
    const int got = ::_read(file.get(), chunk, static_cast<unsigned>(want));
#else
    const ssize_t got = ::read(file.get(), chunk, want);
#endif
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
  }
  return data;
}

namespace {

// Runs no hook itself, like sync_descriptor and close_descriptor, so that each caller can announce
// the step with the path it knows: empty for a plain handle, the temporary's for a StagedFile.
void write_bytes(const FileHandle& file, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
#ifdef _WIN32
    // _write returns its count as an int, so pieces are held to 1 GiB to fit.
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(data.size() - done, 1u << 30));
    const int wrote = ::_write(file.get(), data.data() + done, piece);
#else
    const ssize_t wrote = ::write(file.get(), data.data() + done, data.size() - done);
#endif
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    // A write that makes no progress without an error would repeat forever, so it is turned into
    // one.
    if (wrote == 0) throw_errno(EIO);
    done += static_cast<std::size_t>(wrote);
  }
}

void sync_descriptor(const FileHandle& file) {
#ifdef _WIN32
  if (::_commit(file.get()) != 0) throw_errno(errno);
#else
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) throw_errno(errno);
  }
#endif
}

// Starts the written data on its way to the disk without waiting. Many files started before
// the first is synced reach the disk together, so their syncs wait far less; only a hint, its
// failure is the sync's to report.
void start_writeback([[maybe_unused]] const FileHandle& file) noexcept {
#ifdef __linux__
  ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

}  // namespace

void write_all(const FileHandle& file, std::span<const std::uint8_t> data) {
  before_file_step(FileStep::write, {});
  write_bytes(file, data);
}

void sync(const FileHandle& file) {
  before_file_step(FileStep::sync, {});
  sync_descriptor(file);
}

StagedFile::StagedFile(fs::path target, std::span<const std::uint8_t> data)
    : _target(std::move(target)), _temporary(unique_temporary_sibling(_target)) {
  // Created outside the try block: if this fails there is no temporary of ours to remove.
  _file = create_new_file(_temporary);
  try {
    before_file_step(FileStep::write, _temporary);
    write_bytes(_file, data);
    start_writeback(_file);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the cleanup is repeated here. The file
    // is closed first because Windows generally refuses to delete one that is open.
    _file = FileHandle();
    remove_entry_quietly(_temporary);
    throw;
  }
}

StagedFile::~StagedFile() {
  if (_committed) return;
  _file = FileHandle();
  remove_entry_quietly(_temporary);
}

// Belongs before commit(), which closes the descriptor and does not sync by itself.
void StagedFile::sync() {
  before_file_step(FileStep::sync, _temporary);
  sync_descriptor(_file);
}

void StagedFile::commit() {
  // After a failed replace the file is already closed, so calling commit() again repeats just the
  // move.
  if (_file.valid()) {
    before_file_step(FileStep::close, _temporary);
    close_descriptor(_file.release());
  }
  replace_file(_temporary, _target);
  // Set last, so that a failed close or replace leaves the temporary for the destructor to remove.
  _committed = true;
}

void write_file_atomically(const fs::path& target, std::span<const std::uint8_t> data,
                           const AtomicWriteOptions& options) {
  const fs::path temporary =
      options.temporary_path ? *options.temporary_path : unique_temporary_sibling(target);
  // Stays false when the open fails, so an entry already at a fixed temporary name is not deleted
  // by the cleanup.
  bool created = false;
  try {
    // A fixed name may hold a leftover from an earlier run, which is emptied and reused; a unique
    // name must be new. The handle lives inside the try block, so it is closed before the cleanup
    // removes the file.
    FileHandle file = options.temporary_path ? open_for_writing_no_follow(temporary, true)
                                             : create_new_file(temporary);
    created = true;
    write_all(file, data);
    if (options.sync) sync(file);
    // Closed explicitly so that a failure is thrown while the old target is still in place; the
    // destructor would hide it.
    file.close();

    for (std::size_t attempt = 0;; ++attempt) {
      try {
        // A replacement given in the options bypasses replace_file and with it the rename step of
        // the hook.
        if (options.replace)
          options.replace(temporary, target);
        else
          replace_file(temporary, target);
        break;
      } catch (const std::system_error& error) {
        // Two delays allow three attempts: failures 0 and 1 wait for delays 0 and 1, and failure 2
        // is rethrown. Errors other than access denied are rethrown at once.
        if (!is_access_denied(error.code()) || attempt >= options.access_denied_retry_delays.size())
          throw;
        const auto delay = options.access_denied_retry_delays[attempt];
        if (options.sleep)
          options.sleep(delay);
        else
          std::this_thread::sleep_for(delay);
      }
    }
    // The new name lives in the folder's entries; without this a power cut can bring back
    // the old file even though its data was synced.
    if (options.sync && options.sync_directory) sync_directory(target.parent_path());
  } catch (...) {
    if (created) remove_entry_quietly(temporary);
    throw;
  }
}

}  // namespace velko::platform
