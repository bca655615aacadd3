#pragma once

// Temporary folders and small file helpers for the storage and platform tests. Nothing here
// touches the real home folder: protectors get their key file inside the temporary folder.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/storage/credential_store.h"

namespace velko::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class StorageTempDir {
 public:
  StorageTempDir();
  ~StorageTempDir();
  StorageTempDir(const StorageTempDir&) = delete;
  StorageTempDir& operator=(const StorageTempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::string_view content);
// Names of the entries of a folder, sorted.
std::vector<std::string> list_names(const std::filesystem::path& folder);

// A protector on the per-user key file `key_file` (created on first use) with `entropy`.
std::shared_ptr<storage::WindowsDpapiProtector> make_file_key_protector(const std::filesystem::path& key_file,
                                                                        std::string entropy);

// Makes a file immutable (chattr +i) so that even root cannot replace or remove it; false when
// the file system does not allow it. The guard undoes it.
class ImmutableGuard {
 public:
  explicit ImmutableGuard(std::filesystem::path path);
  ~ImmutableGuard();
  bool active() const { return _active; }

 private:
  std::filesystem::path _path;
  bool _active = false;
};

}  // namespace velko::testing
