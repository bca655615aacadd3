/*
 * File helpers that mix calls to the platform layer with direct POSIX calls and report failures as
 * std::system_error. Some queries turn errors that mean "no such file" into a plain answer and let
 * the rest throw. Functions differ in how they treat a symbolic link at the end of the path:
 * is_regular_following looks through it, while size_nofollow and the functions that read through
 * open_nofollow refuse it.
 */
#include "app/transfers/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace velko::transfers::files {

// Uses generic_category so that the code compares equal to std::errc values. Pass errno straight
// after the failed call, before another call can change it.
void throw_errno(int error) { throw std::system_error(error, std::generic_category()); }

namespace {
bool name_too_long(const std::system_error& error) {
  return error.code() == std::errc::filename_too_long;
}
}  // namespace

// A name too long to exist counts as missing here, as an absent partial.
EntryKind entry_kind(const fs::path& path) {
  try {
    return platform::entry_kind(path);
  } catch (const std::system_error& error) {
    if (name_too_long(error)) return EntryKind::missing;
    throw;
  }
}

// An over-long name counts as absent here too; other errors still throw.
bool exists(const fs::path& path) {
  try {
    return platform::exists_following_links(path);
  } catch (const std::system_error& error) {
    if (name_too_long(error)) return false;
    throw;
  }
}

bool is_regular_following(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing entry, a non-directory within the path, a link loop and an over-long name all mean
    // there is no such file. Others, such as EACCES, leave the question open and throw.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) {
      return false;
    }
    throw_errno(errno);
  }
  return S_ISREG(st.st_mode);
}

std::int64_t size_nofollow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw_errno(errno);
  // lstat describes the link itself, so a link fails with ELOOP, as Linux open does under
  // O_NOFOLLOW; a directory or other special file gives EINVAL.
  if (!S_ISREG(st.st_mode)) throw_errno(S_ISLNK(st.st_mode) ? ELOOP : EINVAL);
  return static_cast<std::int64_t>(st.st_size);
}

void remove_if_exists(const fs::path& path) { platform::remove_entry(path); }

void replace(const fs::path& from, const fs::path& to) { platform::replace_file(from, to); }

// Returns false when the name is already taken, so a caller can tell that from a real failure,
// which throws.
bool create_exclusive(const fs::path& path) {
  Fd fd;
  try {
    fd = platform::create_new_file(path);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::file_exists) return false;
    throw;
  }
  fd.close();
  return true;
}

Fd open_nofollow(const fs::path& path, int flags, int mode) {
  // O_RDONLY is zero on Linux and cannot be tested as a flag, hence the O_ACCMODE mask. Read-only
  // opens skip the step hook.
  if ((flags & O_ACCMODE) != O_RDONLY) platform::before_file_step(platform::FileStep::open, path);
  // O_NOFOLLOW guards only the last path component; links in parent directories are still
  // followed. mode matters only when flags ask for creation.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw_errno(errno);
  return Fd(fd);
}

void write_all(const Fd& fd, const void* data, std::size_t size) {
  platform::write_all(fd, std::span(static_cast<const std::uint8_t*>(data), size));
}

// Returns at most limit bytes from the start. read may deliver fewer bytes than asked, so the loop
// goes on until the limit or end of file.
std::string read_prefix(const fs::path& path, std::size_t limit) {
  Fd fd = open_nofollow(path, O_RDONLY);
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    ssize_t n = ::read(fd.get(), out.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Drops the zero padding left when the file is shorter than limit; an empty file gives an empty
  // string.
  out.resize(have);
  return out;
}

// A file longer than limit comes back cut to limit bytes, without an error.
std::string read_small_file(const fs::path& path, std::size_t limit) {
  return read_prefix(path, limit);
}

}  // namespace velko::transfers::files
