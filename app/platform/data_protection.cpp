/*
 * Encrypts and decrypts blobs for the current user behind one backend interface. On Windows the
 * work goes to CryptProtectData and CryptUnprotectData, looked up at run time. Elsewhere a random
 * master key lives in an owner-only file; each call reads it again, derives an AES key with HKDF
 * and runs AES-256-GCM over the data. `protect` creates a missing key file, `unprotect` does not.
 * Output memory belongs to the caller and must go back through `release` of the same backend,
 * since the two allocate differently.
 */
#include "app/platform/data_protection.h"

#include <stdexcept>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#else
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#endif

namespace velko::platform {

#ifdef _WIN32

namespace {

using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                                DWORD, DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID,
                                  CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

class WindowsDataProtection final : public DataProtectionBackend {
 public:
  WindowsDataProtection() {
    // The search flag limits the lookup to the system folder, so a crypt32.dll beside the program
    // is not picked up. The module is not freed, because the stored function pointers lead into
    // it.
    HMODULE crypt32 = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (!crypt32 || !kernel32) throw std::runtime_error("data protection unavailable");
    _protect = reinterpret_cast<ProtectFn>(::GetProcAddress(crypt32, "CryptProtectData"));
    _unprotect = reinterpret_cast<UnprotectFn>(::GetProcAddress(crypt32, "CryptUnprotectData"));
    _local_free = reinterpret_cast<LocalFreeFn>(::GetProcAddress(kernel32, "LocalFree"));
    if (!_protect || !_unprotect || !_local_free)
      throw std::runtime_error("data protection unavailable");
  }

  bool protect(DataBlob* input, DataBlob* entropy, DataBlob* output) noexcept override {
    // The casts need `DataBlob` to be laid out like `DATA_BLOB`. Only the size is checked here, so
    // field order and types must be kept in step by hand.
    static_assert(sizeof(DataBlob) == sizeof(DATA_BLOB));
    // With UI_FORBIDDEN the call fails where it would otherwise show a prompt.
    return _protect(reinterpret_cast<DATA_BLOB*>(input), nullptr,
                    reinterpret_cast<DATA_BLOB*>(entropy), nullptr, nullptr,
                    CRYPTPROTECT_UI_FORBIDDEN, reinterpret_cast<DATA_BLOB*>(output)) != FALSE;
  }

  bool unprotect(DataBlob* input, wchar_t** description, DataBlob* entropy,
                 DataBlob* output) noexcept override {
    return _unprotect(reinterpret_cast<DATA_BLOB*>(input), description,
                      reinterpret_cast<DATA_BLOB*>(entropy), nullptr, nullptr,
                      CRYPTPROTECT_UI_FORBIDDEN, reinterpret_cast<DATA_BLOB*>(output)) != FALSE;
  }

  // Windows allocates the output blob and the description with LocalAlloc, hence LocalFree for
  // both.
  void release(void* memory) noexcept override { _local_free(memory); }

 private:
  ProtectFn _protect = nullptr;
  UnprotectFn _unprotect = nullptr;
  LocalFreeFn _local_free = nullptr;
};

}  // namespace

std::shared_ptr<DataProtectionBackend> system_data_protection() {
  return std::make_shared<WindowsDataProtection>();
}

#else

namespace fs = std::filesystem;

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr char BLOB_MAGIC[4] = {'V', 'K', 'P', '1'};
// A blob is magic (4), nonce (12), ciphertext, tag (16). The ciphertext is as long as the input,
// so 10 bytes become 42.
constexpr std::size_t OVERHEAD = sizeof BLOB_MAGIC + NONCE_BYTES + TAG_BYTES;
// Salt and info both feed the key derivation: changing either gives another AES key, and blobs
// written before no longer open.
constexpr char KDF_SALT[] = "VelkoDataProtection/v1";
constexpr char KDF_INFO[] = "aes-256-gcm";

// A key-sized buffer wiped when it goes.
struct KeyBuffer {
  unsigned char bytes[KEY_BYTES] = {};
  // Unlike a plain memset before the end of a lifetime, `OPENSSL_cleanse` is not optimised away.
  ~KeyBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Fetched once for the process: an implicit fetch on every call costs a lookup under the
// provider's lock, which threads protecting side by side queue on. They hold no secret.
struct Algorithms {
  // Either fetch may yield null; users test the pointer before use, and the free functions accept
  // null.
  EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_CIPHER* aes_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  Algorithms() = default;
  Algorithms(const Algorithms&) = delete;
  Algorithms& operator=(const Algorithms&) = delete;
  ~Algorithms() {
    EVP_CIPHER_free(aes_gcm);
    EVP_KDF_free(hkdf);
  }
};

const Algorithms& algorithms() {
  // A function-local static is initialised once even when several threads arrive together.
  static const Algorithms fetched;
  return fetched;
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// The folder must be the user's own and closed to everyone else; it is never repaired.
bool folder_is_private(const fs::path& folder) {
  struct stat info {};
  // `lstat` does not follow a symbolic link, so a link to a folder fails the directory test below.
  if (::lstat(folder.c_str(), &info) != 0) return false;
  // The mask 077 covers all group and other bits: 0700 passes, 0750 leaves 050 and is refused.
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Creates the missing folders of the key's path, each owner-only.
bool make_private_folders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // An existing folder counts as success and keeps its mode; `load_aead_key` then checks the
    // last folder only.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool read_key(int fd, KeyBuffer& key) {
  struct stat info {};
  // The checks use the open descriptor, not the path, so the file checked is the very file read,
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
      info.st_size != static_cast<off_t>(KEY_BYTES))
    return false;
  std::size_t done = 0;
  // A read may return less than asked: after 20 bytes the next one asks for 12. End of file before
  // 32 bytes is a failure.
  while (done < KEY_BYTES) {
    const ssize_t got = ::read(fd, key.bytes + done, KEY_BYTES - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

int open_key(const fs::path& key_file) {
  int fd;
  do {
    // O_NOFOLLOW makes the open fail when the key file itself is a symbolic link. The caller
    // inspects `errno` after a failure, so nothing may disturb it on the way out.
    fd = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes a fresh key under a temporary name and links it into place; when another thread or
// process wins the race its key is used.
bool create_key(const fs::path& key_file) {
  KeyBuffer fresh;
  if (RAND_priv_bytes(fresh.bytes, sizeof fresh.bytes) != 1) return false;
  unsigned char suffix[8];
  if (RAND_bytes(suffix, sizeof suffix) != 1) return false;
  std::string name = "." + key_file.filename().string() + ".";
  static constexpr char digits[] = "0123456789abcdef";
  // Each byte gives two hex digits, 0x3F becoming "3f", so the suffix has 16 characters.
  for (unsigned char byte : suffix) {
    name.push_back(digits[byte >> 4]);
    name.push_back(digits[byte & 0x0F]);
  }
  name += ".tmp";
  // The temporary file shares the key's folder because a hard link cannot cross file systems.
  const fs::path temporary = key_file.parent_path() / name;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The data is synced before the link below, so the final name does not appear with a partly
  // written key. A short write counts as failure.
  bool ok = ::write(fd, fresh.bytes, KEY_BYTES) == static_cast<ssize_t>(KEY_BYTES) && ::fsync(fd) == 0;
  // `close` stands first so that it runs even when the write failed.
  ok = (::close(fd) == 0) && ok;
  // `link` refuses to replace an existing name, where `rename` would overwrite it and make blobs
  // under the earlier key unreadable. EEXIST leaves `ok` true, and the caller opens the winner's
  // key.
  if (ok && ::link(temporary.c_str(), key_file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temporary.c_str());
  if (ok) {
    // Syncing the folder makes the new name durable; a failure here does not fail the creation.
    const int dir = ::open(key_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return ok;
}

// The derived AES key; the key file is re-read on every call so nothing is kept in memory.
bool load_aead_key(const fs::path& key_file, bool create, KeyBuffer& aead_key) {
  const fs::path folder = key_file.parent_path();
  if (create && !make_private_folders(folder)) return false;
  if (!folder_is_private(folder)) return false;
  int fd = open_key(key_file);
  // Only a missing file leads to creation. A key that exists but cannot be opened is an error, not
  // a reason to make another.
  if (fd < 0 && errno == ENOENT && create) {
    if (!create_key(key_file)) return false;
    fd = open_key(key_file);
  }
  if (fd < 0) return false;
  KeyBuffer master;
  const bool read_ok = read_key(fd, master);
  ::close(fd);
  if (!read_ok) return false;

  EVP_KDF* kdf = algorithms().hkdf;
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the digest name itself; the `- 1` keeps the terminating NUL out
  // of salt and info.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, master.bytes, KEY_BYTES),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(KDF_SALT),
                                        sizeof KDF_SALT - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(KDF_INFO),
                                        sizeof KDF_INFO - 1),
      OSSL_PARAM_construct_end()};
  const bool derived = EVP_KDF_derive(ctx, aead_key.bytes, KEY_BYTES, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return derived;
}

bool add_associated_data(EVP_CIPHER_CTX* ctx, bool encrypt, const DataBlob* entropy) {
  int ignored = 0;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // A null output pointer marks the bytes as associated data: authenticated, not encrypted. Both
  // directions must feed the magic and then the entropy, before any text, or the tag will not
  // match. Null and empty entropy are equivalent.
  if (update(ctx, nullptr, &ignored, reinterpret_cast<const unsigned char*>(BLOB_MAGIC),
             sizeof BLOB_MAGIC) != 1)
    return false;
  if (entropy && entropy->cbData > 0 &&
      update(ctx, nullptr, &ignored, entropy->pbData, static_cast<int>(entropy->cbData)) != 1)
    return false;
  return true;
}

}  // namespace

UserKeyDataProtection::UserKeyDataProtection(fs::path key_file) : _key_file(std::move(key_file)) {
  // The member is tested because the parameter has been moved from. An absolute path keeps the
  // key's place independent of the working directory.
  if (_key_file.empty() || !_key_file.is_absolute() || !_key_file.has_filename())
    throw std::runtime_error("invalid key location");
}

fs::path UserKeyDataProtection::default_key_file() {
  fs::path base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME falls through to HOME, under the same conditions;
  // if neither serves, this throws.
  if (config && *config && fs::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !fs::path(home).is_absolute())
      throw std::runtime_error("no folder for the data-protection key");
    base = fs::path(home) / ".config";
  }
  return base / "Velko" / "keys" / "data-protection.key";
}

bool UserKeyDataProtection::protect(DataBlob* input, DataBlob* entropy, DataBlob* output) noexcept {
  if (!input || !output || input->cbData == 0 || !input->pbData) return false;
  // Keeps input plus overhead within a positive `int`, the length type of the EVP calls.
  if (input->cbData > 0x7FFFFFFFu - OVERHEAD) return false;
  KeyBuffer key;
  if (!load_aead_key(_key_file, true, key)) return false;
  const std::size_t size = input->cbData + OVERHEAD;
  auto* out = static_cast<std::uint8_t*>(OPENSSL_malloc(size));
  if (!out) return false;
  std::memcpy(out, BLOB_MAGIC, sizeof BLOB_MAGIC);
  std::uint8_t* nonce = out + sizeof BLOB_MAGIC;
  std::uint8_t* body = nonce + NONCE_BYTES;
  std::uint8_t* tag = body + input->cbData;
  CipherContext cipher;
  int written = 0;
  int final_written = 0;
  // GCM needs this order: key and nonce, associated data, text, final step, then the tag. The
  // nonce is drawn anew for each call, as repeating one under the same key breaks GCM; equal
  // inputs therefore give different blobs.
  const bool ok =
      cipher.ctx && algorithms().aes_gcm && RAND_bytes(nonce, NONCE_BYTES) == 1 &&
      EVP_EncryptInit_ex(cipher.ctx, algorithms().aes_gcm, nullptr, key.bytes, nonce) == 1 &&
      add_associated_data(cipher.ctx, true, entropy) &&
      EVP_EncryptUpdate(cipher.ctx, body, &written, input->pbData, static_cast<int>(input->cbData)) == 1 &&
      static_cast<std::uint32_t>(written) == input->cbData &&
      EVP_EncryptFinal_ex(cipher.ctx, body + written, &final_written) == 1 && final_written == 0 &&
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag) == 1;
  if (!ok) {
    OPENSSL_clear_free(out, size);
    return false;
  }
  output->pbData = out;
  output->cbData = static_cast<std::uint32_t>(size);
  return true;
}

bool UserKeyDataProtection::unprotect(DataBlob* input, wchar_t** description, DataBlob* entropy,
                                      DataBlob* output) noexcept {
  // This format stores no description, so the caller gets null, on failure too.
  if (description) *description = nullptr;
  // A blob of exactly `OVERHEAD` bytes would hold no text, which `protect` refuses to produce.
  if (!input || !output || !input->pbData || input->cbData <= OVERHEAD) return false;
  if (std::memcmp(input->pbData, BLOB_MAGIC, sizeof BLOB_MAGIC) != 0) return false;
  KeyBuffer key;
  // No key is created here, since a fresh one could not open an existing blob.
  if (!load_aead_key(_key_file, false, key)) return false;
  // For a 42-byte blob `size` is 10: the text starts at offset 16 and the tag at 26.
  const std::size_t size = input->cbData - OVERHEAD;
  const std::uint8_t* nonce = input->pbData + sizeof BLOB_MAGIC;
  const std::uint8_t* body = nonce + NONCE_BYTES;
  std::uint8_t tag[TAG_BYTES];
  std::memcpy(tag, body + size, TAG_BYTES);
  auto* out = static_cast<std::uint8_t*>(OPENSSL_malloc(size));
  if (!out) return false;
  CipherContext cipher;
  int written = 0;
  int final_written = 0;
  // The decrypted bytes are unverified until the final step compares the tag, so `output` is set
  // only after the whole chain succeeds. A wrong key, other entropy or a changed blob ends there,
  // and the buffer is wiped.
  const bool ok =
      cipher.ctx && algorithms().aes_gcm &&
      EVP_DecryptInit_ex(cipher.ctx, algorithms().aes_gcm, nullptr, key.bytes, nonce) == 1 &&
      add_associated_data(cipher.ctx, false, entropy) &&
      EVP_DecryptUpdate(cipher.ctx, out, &written, body, static_cast<int>(size)) == 1 &&
      static_cast<std::size_t>(written) == size &&
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag) == 1 &&
      EVP_DecryptFinal_ex(cipher.ctx, out + written, &final_written) == 1;
  if (!ok) {
    OPENSSL_clear_free(out, size);
    return false;
  }
  output->pbData = out;
  output->cbData = static_cast<std::uint32_t>(size);
  return true;
}

void UserKeyDataProtection::release(void* memory) noexcept { OPENSSL_free(memory); }

std::shared_ptr<DataProtectionBackend> system_data_protection() {
  // Fetched here, when the stores are built, so that no save pays for it.
  if (!algorithms().hkdf || !algorithms().aes_gcm) throw std::runtime_error("no HKDF or AES-256-GCM");
  // The key file is not touched here; the first `protect` or `unprotect` opens it.
  return std::make_shared<UserKeyDataProtection>(UserKeyDataProtection::default_key_file());
}

#endif

}  // namespace velko::platform
