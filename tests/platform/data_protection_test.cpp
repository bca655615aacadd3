/*
 * Exercises a data protection backend that seals bytes with a key kept in a file, mixing in
 * caller-supplied entropy. Most tests go through one helper that wraps strings in blobs and turns
 * failure into nullopt, so a refusal and a result can be compared directly. The key file is the
 * shared state: protecting creates it, and unprotecting needs the same file, owner-only modes and
 * no link in its place. Other tests cross process and thread borders, to show that another user is
 * shut out and that racing creators end up with one key.
 */
#include "app/platform/data_protection.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/storage_fixtures.h"

namespace velko::platform {
namespace {
namespace fs = std::filesystem;
using testing::StorageTempDir;

// Runs one backend call on private copies and returns the output, or nullopt on failure.
std::optional<std::string> call(DataProtectionBackend& backend, bool decrypt, std::string input,
                                std::string entropy) {
  // The blobs point into the by-value parameters, which live until the call returns, so the
  // backend works on bytes no caller shares.
  DataBlob in{static_cast<std::uint32_t>(input.size()), reinterpret_cast<std::uint8_t*>(input.data())};
  DataBlob ent{static_cast<std::uint32_t>(entropy.size()), reinterpret_cast<std::uint8_t*>(entropy.data())};
  DataBlob out{};
  wchar_t* description = nullptr;
  const bool ok = decrypt ? backend.unprotect(&in, &description, &ent, &out) : backend.protect(&in, &ent, &out);
  if (!ok) return std::nullopt;
  // The output belongs to the backend, so it is copied by its explicit length, zero bytes
  // included, before being released.
  std::string result(reinterpret_cast<char*>(out.pbData), out.cbData);
  backend.release(out.pbData);
  return result;
}

// Uses lstat so that a link would report its own mode, and masks off the file type, leaving
// permission and special bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Members are initialized in declaration order: key_file needs dir, and backend needs key_file, so
// they must stay in this order. The folders below dir do not exist at the start.
class UserKeyTest : public ::testing::Test {
 protected:
  StorageTempDir dir;
  fs::path key_file = dir / "config" / "Velko" / "keys" / "data-protection.key";
  UserKeyDataProtection backend{key_file};
};

TEST_F(UserKeyTest, KeyIsCreatedOnFirstProtectOwnerOnly) {
  // Forty bytes exceed the 32 that sealing adds, so this input is not refused merely for being
  // shorter than that overhead.
  EXPECT_FALSE(call(backend, true, std::string(40, 'x'), "e"));
  EXPECT_FALSE(fs::exists(key_file)) << "unprotect must never create the key";

  const auto sealed = call(backend, false, "secret", "entropy");
  ASSERT_TRUE(sealed);
  // Sealing adds a fixed 32 bytes: the 6 of "secret" become 38.
  EXPECT_EQ(sealed->size(), std::string("secret").size() + 32);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(call(backend, true, *sealed, "entropy"), "secret");
  // A second backend on the same key file reads it too; nothing is kept in memory.
  UserKeyDataProtection other(key_file);
  EXPECT_EQ(call(other, true, *sealed, "entropy"), "secret");
  EXPECT_EQ(testing::list_names(key_file.parent_path()), std::vector<std::string>{"data-protection.key"});
}

TEST_F(UserKeyTest, OtherEntropyOtherBytesOrOtherKeyFail) {
  const std::string sealed = *call(backend, false, "secret", "entropy");
  EXPECT_FALSE(call(backend, true, sealed, "entropy2"));
  EXPECT_FALSE(call(backend, true, sealed, ""));
  // Flips the lowest bit of one byte at a time over the whole sealed text, so a byte left out of
  // the integrity check would show up by its index.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string damaged = sealed;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    EXPECT_FALSE(call(backend, true, damaged, "entropy")) << "byte " << i;
  }
  EXPECT_FALSE(call(backend, true, sealed.substr(0, sealed.size() - 1), "entropy"));
  EXPECT_FALSE(call(backend, true, std::string(40, '\x5a'), "entropy"));

  StorageTempDir elsewhere;
  UserKeyDataProtection stranger(elsewhere / "keys" / "k");
  // Protecting first gives the stranger a key of its own; without it, the next call would fail for
  // want of a key and prove nothing about a wrong one.
  ASSERT_TRUE(call(stranger, false, "x", "entropy"));
  EXPECT_FALSE(call(stranger, true, sealed, "entropy"));
}

TEST_F(UserKeyTest, KeyFileOrFolderOpenToOthersIsRefusedNotRepaired) {
  const std::string sealed = *call(backend, false, "secret", "e");
  ::chmod(key_file.c_str(), 0644);
  EXPECT_FALSE(call(backend, true, sealed, "e"));
  // Protecting is refused as well, rather than going on with the exposed key or replacing it.
  EXPECT_FALSE(call(backend, false, "x", "e"));
  EXPECT_EQ(mode_of(key_file), 0644u);
  ::chmod(key_file.c_str(), 0600);
  ::chmod(key_file.parent_path().c_str(), 0755);
  // The key file is back at 0600 here, so only the folder's mode can cause this refusal.
  EXPECT_FALSE(call(backend, true, sealed, "e"));
  ::chmod(key_file.parent_path().c_str(), 0700);
  // Success after both modes are restored shows that the refusals left the key itself unchanged.
  EXPECT_EQ(call(backend, true, sealed, "e"), "secret");

  // A key reached through a link is not used.
  const fs::path moved = dir / "moved.key";
  // Renaming keeps the bytes and the mode, so the link is the only thing left to refuse.
  fs::rename(key_file, moved);
  fs::create_symlink(moved, key_file);
  EXPECT_FALSE(call(backend, true, sealed, "e"));
}

constexpr const char* OTHER_USER_KEY = "VELKO_OTHER_USER_KEY_FILE";
constexpr const char* OTHER_USER_SEALED = "VELKO_OTHER_USER_SEALED_FILE";

// Runs only in the process started below under another user's id.
TEST(UserKeyOtherUser, DISABLED_CannotUnprotect) {
  const char* key = std::getenv(OTHER_USER_KEY);
  const char* sealed_file = std::getenv(OTHER_USER_SEALED);
  // A missing variable ends the test here, before the exit below, so the parent cannot see status
  // 42 from a run without its inputs.
  ASSERT_TRUE(key && sealed_file);
  UserKeyDataProtection theirs{fs::path(key)};
  // A distinct status proves that this very check ran.
  ::_exit(call(theirs, true, testing::read_bytes(sealed_file), "e") ? 1 : 42);
}

TEST_F(UserKeyTest, AnotherUserCannotUnprotect) {
  const std::string sealed = *call(backend, false, "secret", "e");
  // Let the other user reach the folders and the sealed bytes, but not the key file itself.
  for (const fs::path& p : {dir.path(), dir / "config", dir / "config" / "Velko"}) ::chmod(p.c_str(), 0755);
  const fs::path sealed_file = dir / "sealed.bin";
  testing::write_bytes(sealed_file, sealed);
  ::chmod(sealed_file.c_str(), 0644);

  // Everything the child needs is prepared before the fork: it only switches user and execs.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // All strings are collected before any pointer is taken: growing the vector later could move
  // them and leave envp dangling.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(OTHER_USER_KEY) + "=" + key_file.string());
  environment.push_back(std::string(OTHER_USER_SEALED) + "=" + sealed_file.string());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  // execve finds the end of the environment by this null pointer.
  envp.push_back(nullptr);
  const char* args[] = {self.c_str(), "--gtest_filter=UserKeyOtherUser.DISABLED_CannotUnprotect",
                        "--gtest_also_run_disabled_tests", nullptr};

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group must change first, because once the user id is dropped the process may no longer
    // have the right to change it. Status 125 means the switch failed, and 126 below that the exec
    // returned.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    ::execve(self.c_str(), const_cast<char* const*>(args), envp.data());
    ::_exit(126);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so it fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 125 || WEXITSTATUS(status) == 126)
    GTEST_SKIP() << "cannot run a process as another user here";
  EXPECT_EQ(WEXITSTATUS(status), 42) << "another user read the protected data (or the check did not run)";
}

TEST_F(UserKeyTest, ThreadsRacingToCreateTheKeyAgreeOnOne) {
  constexpr int THREADS = 8;
  // Sized before the threads start, so each thread writes its own element and no lock is needed;
  // the results are read only after the joins.
  std::vector<std::optional<std::string>> sealed(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] { sealed[i] = call(backend, false, "secret " + std::to_string(i), "e"); });
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < THREADS; ++i) {
    ASSERT_TRUE(sealed[i]) << i;
    // If two threads had sealed with different keys, the text from the losing key would fail to
    // open here.
    EXPECT_EQ(call(backend, true, *sealed[i], "e"), "secret " + std::to_string(i));
  }
  EXPECT_EQ(testing::list_names(key_file.parent_path()), std::vector<std::string>{"data-protection.key"});
}

TEST(UserKeyDefaultTest, KeyLivesUnderTheConfigFolder) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, since setenv may invalidate the pointer from getenv.
  const std::string saved = old_config ? old_config : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/velko-config", 1);
  EXPECT_EQ(UserKeyDataProtection::default_key_file(), fs::path("/tmp/velko-config/Velko/keys/data-protection.key"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  if (home && *home) {
    // A relative XDG_CONFIG_HOME is ignored, and the path falls back to .config under HOME.
    EXPECT_EQ(UserKeyDataProtection::default_key_file(), fs::path(home) / ".config/Velko/keys/data-protection.key");
  }
  // Unset and empty are different states, so a variable that was absent is removed again rather
  // than set to an empty string.
  if (old_config)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_THROW(UserKeyDataProtection("relative/key"), std::runtime_error);
}

}  // namespace
}  // namespace velko::platform
