#pragma once

// The download files' view of the platform file primitives. Every failure is a std::system_error
// carrying errno, which the transfer reports as a local failure. Files that must not be
// links are opened with O_NOFOLLOW, so a link planted in the output folder is never
// written through.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/platform/file_ops.h"

namespace velko::transfers::files {

namespace fs = std::filesystem;

using EntryKind = platform::EntryKind;

// What stands at the path itself (links not followed). A missing entry, or one whose name
// cannot be resolved, is MISSING; any other error throws.
EntryKind entry_kind(const fs::path& path);

// Whether the path names something, following links (a dangling link does not exist).
bool exists(const fs::path& path);

// Whether the path, followed through links, is a regular file.
bool is_regular_following(const fs::path& path);

// Size of the regular file at the path, the path itself not followed.
std::int64_t size_nofollow(const fs::path& path);

// Unlinks the entry; a missing one is no error.
void remove_if_exists(const fs::path& path);

// rename(2): the atomic replace of `to`.
void replace(const fs::path& from, const fs::path& to);

// Creates an empty file exclusively, mode 0600. False when something already stands there
// (a dangling link included).
bool create_exclusive(const fs::path& path);

using Fd = platform::FileHandle;

// open(2) with O_NOFOLLOW | O_CLOEXEC added; throws on failure.
Fd open_nofollow(const fs::path& path, int flags, int mode = 0600);

void write_all(const Fd& fd, const void* data, std::size_t size);

// Up to `limit` first bytes of the file, the path itself not followed.
std::string read_prefix(const fs::path& path, std::size_t limit);

// The whole file (at most `limit` bytes are read), the path itself not followed.
std::string read_small_file(const fs::path& path, std::size_t limit);

[[noreturn]] void throw_errno(int error);

}  // namespace velko::transfers::files
