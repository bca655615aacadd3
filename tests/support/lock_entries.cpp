/*
 * Builds filesystem entries that are not plain lock files and swaps them in at a lock's path. Each
 * table row pairs a label with a function that makes the entry, and link targets go into a
 * separate scratch folder.
 */
#include "lock_entries.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

namespace velko::testing {

namespace fs = std::filesystem;

const std::vector<OddLockEntry>& odd_lock_entries() {
  static const std::vector<OddLockEntry> entries = {
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"a link to a file",
       [](const fs::path& at, const fs::path& scratch) {
         std::ofstream(scratch / "target.lock") << "someone's file";
         fs::create_symlink(scratch / "target.lock", at);
       }},
      {"a link to nothing", [](const fs::path& at, const fs::path& scratch) { fs::create_symlink(scratch / "missing", at); }},
      {"a link to a folder",
       [](const fs::path& at, const fs::path& scratch) {
         fs::create_directory(scratch / "folder");
         fs::create_directory_symlink(scratch / "folder", at);
       }},
      {"a named pipe",
       [](const fs::path& at, const fs::path&) {
         if (::mkfifo(at.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
       }},
  };
  return entries;
}

void replace_with(const fs::path& at, const OddLockEntry& entry, const fs::path& scratch) {
  // This must come first, because create_symlink and mkfifo fail on a name that exists. It removes
  // a link itself, not its target, and accepts a missing entry.
  fs::remove(at);
  entry.make(at, scratch);
}

}  // namespace velko::testing
