/*
 * Checks the token stores from the inside out. A fake backend first shows how the protector passes
 * buffers to the platform call and gets rid of what comes back. A protector keyed by a file then
 * drives the file store in a temporary folder, where tests put damaged bytes, links or a directory
 * at its path and compare the disk before and after. Failures are expected as
 * CredentialStorageError, while a missing file simply loads as no credential. The in-memory store
 * and the printed forms of both stores come last.
 */
#include "app/storage/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "app/domain/errors.h"
#include "support/storage_fixtures.h"

namespace velko::storage {
namespace {
namespace fs = std::filesystem;
using domain::CredentialStorageError;
using domain::SessionCredential;
using testing::StorageTempDir;
using testing::list_names;
using testing::read_bytes;
using testing::write_bytes;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A backend that "protects" by flipping bits and records what it is handed.
class RecordingBackend final : public platform::DataProtectionBackend {
 public:
  int calls = 0;
  bool fail = false;
  bool null_output = false;
  // Kept for comparing addresses only; the buffer may be gone once the call returns, so it must
  // not be read later. The entropy is copied into last_entropy_text for that reason.
  const std::uint8_t* last_input = nullptr;
  const std::uint8_t* last_entropy = nullptr;
  std::string last_entropy_text;
  std::vector<bool> released_zeroed;

  bool protect(platform::DataBlob* input, platform::DataBlob* entropy, platform::DataBlob* output) noexcept override {
    return run(input, entropy, output);
  }
  bool unprotect(platform::DataBlob* input, wchar_t**, platform::DataBlob* entropy,
                 platform::DataBlob* output) noexcept override {
    return run(input, entropy, output);
  }
  // Looks at the block before freeing it, since its contents can't be read afterwards. The call
  // brings only a pointer, so the length comes from the entry that run stored for it.
  void release(void* memory) noexcept override {
    auto* block = static_cast<std::uint8_t*>(memory);
    const std::size_t size = _sizes[memory];
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i) zero = zero && block[i] == 0;
    released_zeroed.push_back(zero);
    std::free(memory);
  }

 private:
  // Serves both directions because XOR with the same byte undoes itself: 'p' is 0x70, becomes
  // 0x2A, and a second pass gives 0x70 again. The entropy is recorded but does not affect the
  // result.
  bool run(platform::DataBlob* input, platform::DataBlob* entropy, platform::DataBlob* output) {
    ++calls;
    last_input = input->pbData;
    last_entropy = entropy->pbData;
    last_entropy_text.assign(reinterpret_cast<char*>(entropy->pbData), entropy->cbData);
    // Reports success while leaving the output untouched, so the caller has to check the pointer
    // as well as the return value.
    if (null_output) return true;
    auto* out = static_cast<std::uint8_t*>(std::malloc(input->cbData));
    for (std::uint32_t i = 0; i < input->cbData; ++i) out[i] = input->pbData[i] ^ 0x5A;
    output->pbData = out;
    output->cbData = input->cbData;
    // Overwrites any entry from an earlier block at the same address, so a reused address never
    // keeps an old size.
    _sizes[out] = input->cbData;
    if (fail) {
      // A failing call that still handed out a buffer: it must be wiped and released too.
      return false;
    }
    return true;
  }
  std::map<void*, std::size_t> _sizes;
};

// Lengths 1 and 256 are the accepted ends of the range; 0 and 257 fall just outside and are
// refused by the constructor.
TEST(ProtectorTest, EntropyBounds) {
  auto backend = std::make_shared<RecordingBackend>();
  EXPECT_NO_THROW(WindowsDpapiProtector({.entropy = std::string(256, 'e'), .backend = backend}));
  EXPECT_NO_THROW(WindowsDpapiProtector({.entropy = "e", .backend = backend}));
  EXPECT_THROW(WindowsDpapiProtector({.entropy = std::string(257, 'e'), .backend = backend}), CredentialStorageError);
  EXPECT_THROW(WindowsDpapiProtector({.entropy = "", .backend = backend}), CredentialStorageError);
  EXPECT_EQ(backend->calls, 0) << "construction makes no protection call";
  EXPECT_EQ(ENTROPY.size(), 28u);
}

TEST(ProtectorTest, CopiesAreHandedOverAndOutputIsWipedBeforeRelease) {
  auto backend = std::make_shared<RecordingBackend>();
  WindowsDpapiProtector protector({.entropy = "my-entropy", .backend = backend});
  const std::vector<std::uint8_t> input = bytes("plain");
  const std::vector<std::uint8_t> sealed = protector.protect(input);
  // The backend must see a copy, not the caller's own buffer.
  EXPECT_NE(backend->last_input, input.data());
  EXPECT_EQ(backend->last_entropy_text, "my-entropy");
  EXPECT_EQ(protector.unprotect(sealed), input);
  // One entry for protect, one for unprotect. Neither "plain" nor its XORed form contains a zero
  // byte, so an all-zero block can only mean it was wiped.
  EXPECT_EQ(backend->released_zeroed, (std::vector<bool>{true, true}));

  backend->fail = true;
  EXPECT_THROW(protector.protect(input), CredentialStorageError);
  EXPECT_EQ(backend->released_zeroed.size(), 3u);
  EXPECT_TRUE(backend->released_zeroed.back());

  backend->fail = false;
  backend->null_output = true;
  // Success with no buffer has to count as a failure, not as an empty result.
  EXPECT_THROW(protector.unprotect(sealed), CredentialStorageError);

  const int before = backend->calls;
  EXPECT_THROW(protector.protect({}), CredentialStorageError);
  EXPECT_THROW(protector.unprotect({}), CredentialStorageError);
  EXPECT_EQ(backend->calls, before) << "empty input must fail before any system call";
}

TEST(ProtectorTest, RealProtectionRoundTripsOnlyWithTheSameEntropy) {
  StorageTempDir dir;
  const fs::path key = dir / "keys" / "user.key";
  auto protector = testing::make_file_key_protector(key, std::string(ENTROPY));
  for (const std::size_t size : {std::size_t{1}, std::size_t{65536}}) {
    std::vector<std::uint8_t> input(size);
    // The cast keeps the low eight bits, so i = 37 gives 259 and is stored as 3. The large input
    // thus runs through all 256 byte values, and the one-byte input is a single zero.
    for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<std::uint8_t>(i * 7);
    const auto sealed = protector->protect(input);
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(protector->unprotect(sealed), input);
    // A second protector on the same key path opens the data, so the key outlives the object that
    // first used it.
    EXPECT_EQ(testing::make_file_key_protector(key, std::string(ENTROPY))->unprotect(sealed), input);
    EXPECT_THROW(testing::make_file_key_protector(key, "another entropy")->unprotect(sealed), CredentialStorageError);
  }
  EXPECT_THROW(protector->unprotect(std::vector<std::uint8_t>(40, 7)), CredentialStorageError);
}

// Members are initialised in the order they are declared: the paths need dir, the protector needs
// key, and the store needs file and protector. Reordering them would use members before they
// exist. dir is destroyed last.
class CredentialStoreTest : public ::testing::Test {
 protected:
  StorageTempDir dir;
  fs::path key = dir / "config" / "data-protection.key";
  fs::path file = dir / "local" / "Velko" / "VelkoAiDownloader" / "session.dat";
  std::shared_ptr<WindowsDpapiProtector> protector = testing::make_file_key_protector(key, std::string(ENTROPY));
  DpapiCredentialStore store{file, protector};
};

TEST_F(CredentialStoreTest, SaveLoadClearRoundTrip) {
  // Before the first save, loading yields nothing and clearing does nothing; neither is an error.
  EXPECT_FALSE(store.load());
  EXPECT_NO_THROW(store.clear());
  store.save(SessionCredential("tok-令牌-1"));
  const std::string content = read_bytes(file);
  // The length is given explicitly because the magic ends in a NUL: 14 visible characters plus
  // that byte make 15. Without it the expected string would stop before the NUL.
  EXPECT_EQ(content.substr(0, 15), std::string("VELKO-DPAPI-V1\0", 15));
  EXPECT_GE(content.size(), 16u);
  EXPECT_EQ(content.find("tok"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(store.load()->reveal(), "tok-令牌-1");
  store.save(SessionCredential("tok-2"));
  EXPECT_EQ(store.load()->reveal(), "tok-2");
  // The second save replaced the file and left no temporary beside it.
  EXPECT_EQ(list_names(file.parent_path()), std::vector<std::string>{"session.dat"});
  store.clear();
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(CredentialStoreTest, DamagedFilesFailAndStay) {
  store.save(SessionCredential("tok"));
  const std::string good = read_bytes(file);
  const std::string magic(CREDENTIAL_FILE_MAGIC);
  // Each entry breaks one rule of the format. The last is a file that exists but is empty, which
  // must fail, unlike a missing file, which loads as nothing.
  std::vector<std::string> damaged = {
      magic,                                        // nothing after the magic
      magic + std::string(65537, 'x'),              // one byte too many
      "X" + good.substr(1),                         // first magic byte
      good.substr(0, 14) + "\x01" + good.substr(15),  // the NUL of the magic
      good.substr(0, good.size() - 1),              // truncated protection
      "",
  };
  for (const std::string& content : damaged) {
    write_bytes(file, content);
    EXPECT_THROW(store.load(), CredentialStorageError) << content.size();
    EXPECT_EQ(read_bytes(file), content) << "a damaged file is never deleted";
  }
  // At the size limit the bytes reach the protector (which then refuses them).
  write_bytes(file, magic + std::string(65536, 'x'));
  EXPECT_THROW(store.load(), CredentialStorageError);

  // Protected bytes that are not UTF-8.
  const auto sealed = protector->protect(bytes("\xff\xfe"));
  // Correctly sealed, so unprotecting succeeds and the refusal has to come from the text check:
  // 0xFF never occurs in UTF-8.
  write_bytes(file, magic + std::string(sealed.begin(), sealed.end()));
  EXPECT_THROW(store.load(), CredentialStorageError);

  // Another entropy (the recovery store's files) is refused.
  const auto other = testing::make_file_key_protector(key, "VelkoAiDownloader.recovery.v1")->protect(bytes("tok"));
  write_bytes(file, magic + std::string(other.begin(), other.end()));
  EXPECT_THROW(store.load(), CredentialStorageError);

  fs::remove(file);
  // A directory at the path is neither a missing file nor something clear may treat as already
  // gone.
  fs::create_directory(file);
  EXPECT_THROW(store.load(), CredentialStorageError);
  EXPECT_THROW(store.clear(), CredentialStorageError);
}

TEST_F(CredentialStoreTest, LinksAtThePath) {
  store.save(SessionCredential("tok"));
  const fs::path real = dir / "real.dat";
  fs::rename(file, real);
  const std::string real_content = read_bytes(real);
  // The target is a valid credential file, so the link itself is the reason for the refusals.
  // Neither the link nor its target may change.
  fs::create_symlink(real, file);
  EXPECT_THROW(store.load(), CredentialStorageError);
  EXPECT_THROW(store.save(SessionCredential("new")), CredentialStorageError);
  EXPECT_THROW(store.clear(), CredentialStorageError);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read_bytes(real), real_content);

  // A dangling link is no file for load, is replaced by save, and still refused by clear.
  fs::remove(file);
  fs::create_symlink(dir / "nowhere", file);
  EXPECT_FALSE(store.load());
  EXPECT_THROW(store.clear(), CredentialStorageError);
  store.save(SessionCredential("fresh"));
  EXPECT_FALSE(fs::is_symlink(file));
  // Had save written through the link, the target would now exist.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(store.load()->reveal(), "fresh");
}

TEST_F(CredentialStoreTest, FailedSaveLeavesOldFileAndNoTemporary) {
  store.save(SessionCredential("old"));
  const std::string before = read_bytes(file);
  {
    // An immutable file can't be replaced by a rename. The inner scope ends the guard before the
    // folder is inspected and later removed.
    testing::ImmutableGuard guard(file);
    if (!guard.active()) GTEST_SKIP() << "chattr +i is not available here";
    EXPECT_THROW(store.save(SessionCredential("new")), CredentialStorageError);
  }
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(list_names(file.parent_path()), std::vector<std::string>{"session.dat"});
}

TEST_F(CredentialStoreTest, OversizedProtectionIsRefusedBeforeAnyFolderExists) {
  // 16384 four-byte characters: 65536 plain bytes, over the limit once protected.
  std::string token;
  for (int i = 0; i < 16384; ++i) token += "\U0001F600";
  EXPECT_THROW(store.save(SessionCredential(token)), CredentialStorageError);
  // The size check has to precede creating folders, or a refused save would leave empty ones
  // behind.
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST(MemoryCredentialStoreTest, HoldsForThisRunOnly) {
  MemoryCredentialStore store;
  EXPECT_FALSE(store.load());
  store.save(SessionCredential("a"));
  EXPECT_EQ(store.load()->reveal(), "a");
  store.clear();
  EXPECT_FALSE(store.load());
}

TEST(CredentialStoreTextTest, FixedTextForms) {
  StorageTempDir dir;
  MemoryCredentialStore memory;
  DpapiCredentialStore file(dir / "session.dat", testing::make_file_key_protector(dir / "k", "e"));
  // The first round prints empty stores and the second prints them holding a token. The text must
  // be identical, so it gives away neither the token nor whether one is stored.
  for (int round = 0; round < 2; ++round) {
    std::ostringstream a, b;
    a << memory;
    b << file;
    EXPECT_EQ(a.str(), "MemoryCredentialStore(<redacted>)");
    EXPECT_EQ(b.str(), "DpapiCredentialStore(<redacted>)");
    memory.save(SessionCredential("secret-token"));
    file.save(SessionCredential("secret-token"));
  }
}

}  // namespace
}  // namespace velko::storage
