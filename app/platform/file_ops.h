#pragma once

// Small file primitives shared by every store and by the download files: entries seen without
// following links, bounded reads, exclusive owner-only creation and the one atomic replace.
// Failures are std::system_error carrying the errno (or Windows error) so that callers can
// decide what they mean; nothing here logs or keeps state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::platform {

// What a directory entry is, seen without following a link.
enum class EntryKind { missing, regular, directory, symlink, other };

// The steps of this layer that change what is on the disk.
enum class FileStep { create, open, write, sync, close, rename, remove, sync_directory };

// Test seam: runs on the installing thread (and on the workers it hands file work to) before
// every FileStep, with the path the step acts on (the target of a rename; empty for steps on an
// open file). Throwing from it stops the
// step, as a failing disk or a killed process would. These primitives are free functions
// shared by every store and the download files, so the seam is scoped to one thread instead
// of being passed down through each call.
using FileStepHook = std::function<void(FileStep step, const std::filesystem::path& path)>;

class ScopedFileStepHook {
 public:
  explicit ScopedFileStepHook(FileStepHook hook);
  ~ScopedFileStepHook();
  ScopedFileStepHook(const ScopedFileStepHook&) = delete;
  ScopedFileStepHook& operator=(const ScopedFileStepHook&) = delete;

 private:
  FileStepHook _previous;
};

// The hook installed on this thread (empty when none). Work handed to other threads runs
// under it there too, so that a test sees and spoils those steps as the caller's own.
const FileStepHook& installed_file_step_hook();

// Runs the installed hook, if any. The primitives below call it themselves; file code that
// opens files on its own calls it before doing so.
void before_file_step(FileStep step, const std::filesystem::path& path);

// lstat of the entry. A missing entry (or a path through a non-folder) is `missing`; any other
// failure throws std::system_error.
EntryKind entry_kind(const std::filesystem::path& path);

// True when the entry is a symbolic link (or, on Windows, a junction or other reparse point).
// A missing entry is not a link; an entry that cannot be examined counts as one, so that the
// caller refuses it.
bool is_link(const std::filesystem::path& path) noexcept;

// Existence following links: a missing entry, a dangling link, a link loop and a path through
// a non-folder are all absent; any other failure throws std::system_error.
bool exists_following_links(const std::filesystem::path& path);

// Size of a regular file, following links (std::system_error on failure).
std::uintmax_t file_size(const std::filesystem::path& path);

// Reads a whole file, at most `max_bytes + 1` bytes, so the caller can tell "over the limit"
// from "at the limit" without reading a huge file. With `no_follow` a link at the path is
// refused (ELOOP); the opened file must be a regular file either way.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    bool no_follow);

// Removes a file or a link (never the link's target); a missing entry is fine. True when
// something was removed. std::system_error on any other failure (a folder, say).
bool remove_entry(const std::filesystem::path& path);

// Same as remove_entry but swallows every failure.
void remove_entry_quietly(const std::filesystem::path& path) noexcept;

// ".<name>.<32 hex>.tmp" beside the target.
std::filesystem::path unique_temporary_sibling(const std::filesystem::path& target);

// The path's text in its usual normal form: repeated separators and "." components go, a
// trailing separator goes, ".." stays; an empty path is ".". Windows uses backslashes.
std::string path_text(const std::filesystem::path& path);

// The user's home folder: $HOME (USERPROFILE on Windows), else the account database.
// Throws std::runtime_error when there is none.
std::filesystem::path home_folder();

// A leading "~" component becomes the home folder ("~" alone, or "~" and a separator).
std::filesystem::path expand_user(const std::filesystem::path& path);

// The local application-data folder: LOCALAPPDATA when set and not empty; otherwise
// $XDG_DATA_HOME when absolute, else ~/.local/share (Windows: ~/AppData/Local).
std::filesystem::path local_app_data_folder();

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : _fd(fd) {}
  FileHandle(FileHandle&& other) noexcept : _fd(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }
  int release() {
    int fd = _fd;
    _fd = -1;
    return fd;
  }
  // Closes and reports a failed close (which may mean lost data) as std::system_error.
  void close();

 private:
  int _fd = -1;
};

// Creates a new file for writing: it must not exist (a dangling link counts as existing), it is
// never reached through a link, and it gets mode 0600.
FileHandle create_new_file(const std::filesystem::path& path);

// Opens a file for writing without following a link at the path, creating it (mode 0600) when
// missing; `truncate` empties it, otherwise writes go to its end.
FileHandle open_for_writing_no_follow(const std::filesystem::path& path, bool truncate);

// Writes every byte (retrying short writes and interrupted calls).
void write_all(const FileHandle& file, std::span<const std::uint8_t> data);
inline void write_all(const FileHandle& file, std::string_view data) {
  write_all(file, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Forces the file's data to the disk.
void sync(const FileHandle& file);

// Moves `from` over `to` in one atomic step, replacing an existing file.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Forces the folder's entries to the disk, so that a file just renamed into it keeps its new
// name after a power cut. A file system that cannot sync a folder (EINVAL) is no failure.
void sync_directory(const std::filesystem::path& folder);

// True for the failures a replace may be retried on: access denied, not permitted, or (on
// Windows) a sharing violation.
bool is_access_denied(const std::error_code& error);

// A new file written beside its target and moved over it later, so that many files can be
// written, then synced, then renamed side by side. Creating one writes ".<name>.<hex>.tmp"
// (owner-only) and starts its data on the way to the disk; sync() waits until data and size are
// there; commit() closes it and moves it over the target in one atomic replace. The steps may
// run on different threads, one at a time; their hook steps carry the temporary's path. Until
// commit() succeeds the destructor removes the temporary (ignoring a failed removal). The
// folder is the caller's to sync.
class StagedFile {
 public:
  StagedFile(std::filesystem::path target, std::span<const std::uint8_t> data);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  void sync();
  void commit();

 private:
  std::filesystem::path _target;
  std::filesystem::path _temporary;
  FileHandle _file;
  bool _committed = false;
};

struct AtomicWriteOptions {
  // Force the data to the disk before the replace.
  bool sync = true;
  // With `sync`, also sync the target's folder after the replace. A caller that saves many
  // files into one folder turns this off and syncs the folder once at the end.
  bool sync_directory = true;
  // Fixed temporary name, created or truncated; when absent a unique ".<name>.<hex>.tmp" is
  // created new.
  std::optional<std::filesystem::path> temporary_path;
  // Waits between further replace attempts after an access-denied failure (empty: one attempt).
  std::vector<std::chrono::microseconds> access_denied_retry_delays;
  // Test seams; empty means the real sleep and the real replace.
  std::function<void(std::chrono::microseconds)> sleep;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> replace;
};

// Writes `data` to a temporary file beside `target` (owner-only), flushes, syncs, closes and
// moves it over the target in one atomic replace, then syncs the folder. On any failure the temporary file is removed
// (ignoring a failed removal) and the first failure is rethrown; the previous target stays as
// it was. The target's folder must exist.
void write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                           const AtomicWriteOptions& options = {});
inline void write_file_atomically(const std::filesystem::path& target, std::string_view data,
                                  const AtomicWriteOptions& options = {}) {
  write_file_atomically(
      target, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), options);
}

}  // namespace velko::platform
