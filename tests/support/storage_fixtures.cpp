/*
 * Gives storage tests a private folder, whole-file reads and writes, a protector bound to a key
 * file, and a way to block changes to a file. The immutable flag would also block deletion, so
 * both the guard and the folder's destructor clear it with chattr.
 */
#include "storage_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/platform/data_protection.h"

namespace velko::testing {
namespace fs = std::filesystem;

StorageTempDir::StorageTempDir() {
  std::string pattern = (fs::temp_directory_path() / "velko-storage-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  _path = pattern;
}

StorageTempDir::~StorageTempDir() {
  std::error_code ignored;
  // Undo any immutable flag a failed test left behind, then remove everything.
  const std::string command = "chattr -R -i '" + _path.string() + "' >/dev/null 2>&1";
  (void)std::system(command.c_str());
  // The error_code overload reports a failure through its argument instead of throwing, which a
  // destructor must not do.
  fs::remove_all(_path, ignored);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<storage::WindowsDpapiProtector> make_file_key_protector(const fs::path& key_file,
                                                                        std::string entropy) {
  return std::make_shared<storage::WindowsDpapiProtector>(storage::WindowsDpapiProtector::Options{
      .entropy = std::move(entropy),
      .backend = std::make_shared<platform::UserKeyDataProtection>(key_file)});
}

ImmutableGuard::ImmutableGuard(fs::path path) : _path(std::move(path)) {
  const std::string command = "chattr +i '" + _path.string() + "' >/dev/null 2>&1";
  // The exit status of chattr decides: where the user or the file system may not set the flag,
  // active() is false and the destructor leaves the file alone.
  _active = std::system(command.c_str()) == 0;
}

ImmutableGuard::~ImmutableGuard() {
  if (!_active) return;
  const std::string command = "chattr -i '" + _path.string() + "' >/dev/null 2>&1";
  (void)std::system(command.c_str());
}

}  // namespace velko::testing
