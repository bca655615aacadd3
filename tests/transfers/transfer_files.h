/*
 * Gives tests a scratch folder that vanishes with its owner, whole-file reads and writes, and a
 * way to turn a thrown transfer failure into a value to compare.
 */
#pragma once

// Temporary folders and small file helpers for the transfer tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "app/transfers/transfer_types.h"

namespace velko::transfers::testing {

// Copying is deleted because two owners would remove the same folder.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a mutable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "velko-transfers-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    _path = made;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports errors without throwing; an exception leaving a destructor
    // would end the test process.
    std::filesystem::remove_all(_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The kind of the transfer failure that `call` ends in; `preserve` receives its partial flag.
inline TransferFailureKind kind_of(const std::function<void()>& call, bool* preserve = nullptr) {
  try {
    call();
  } catch (const TransferFailure& failure) {
    if (preserve) *preserve = failure.preserve_partial();
    return failure.kind();
  }
  // FAIL cannot be used in a function returning a value, so the failure is recorded and LOCAL
  // merely fills the return.
  ADD_FAILURE() << "no transfer failure";
  return TransferFailureKind::LOCAL;
}

}  // namespace velko::transfers::testing
