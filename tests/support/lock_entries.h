#pragma once

// Entries that are not a lock file, to put at a lock's name: what a start must refuse to use
// as its profile lock.

#include <filesystem>
#include <functional>
#include <vector>

namespace velko::testing {

struct OddLockEntry {
  const char* kind;
  // Makes the entry at `at`; the targets of links go into `scratch` (an empty folder). A link
  // whose target is missing leaves it missing.
  std::function<void(const std::filesystem::path& at, const std::filesystem::path& scratch)> make;
};

// A folder, a link to a file, a link to nothing, a link to a folder and a named pipe.
const std::vector<OddLockEntry>& odd_lock_entries();

// Replaces whatever stands at `at` (a lock file another copy may hold open) by the entry.
void replace_with(const std::filesystem::path& at, const OddLockEntry& entry, const std::filesystem::path& scratch);

}  // namespace velko::testing
