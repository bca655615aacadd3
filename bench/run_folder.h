#pragma once

// The temporary folder a benchmark run keeps everything in, its HOME included.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace velko::bench {

// A fresh folder /tmp/<name>-XXXXXX holding home/, local/, out/ and an owner-only runtime/;
// nothing (after a message) when it cannot be made.
inline std::optional<std::filesystem::path> make_run_folder(const std::string& name) {
  namespace fs = std::filesystem;
  std::string pattern = "/tmp/" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  const fs::path root(pattern);
  for (const char* folder : {"home", "local", "out", "runtime"}) fs::create_directories(root / folder);
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  return root;
}

}  // namespace velko::bench
