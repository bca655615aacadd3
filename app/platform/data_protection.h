#pragma once

// The operating system's protection of small secrets for the current user, as three calls in
// the shape of the Windows data-protection functions: protect, unprotect, release. On Windows
// they are CryptProtectData, CryptUnprotectData and LocalFree; elsewhere a per-user random key
// file stands in (UserKeyDataProtection). The caller owns the copying and wiping of buffers.

#include <cstdint>
#include <filesystem>
#include <memory>

namespace velko::platform {

// The platform's DATA_BLOB: a byte count and a pointer.
struct DataBlob {
  std::uint32_t cbData = 0;
  std::uint8_t* pbData = nullptr;
};

class DataProtectionBackend {
 public:
  virtual ~DataProtectionBackend() = default;

  // On success the backend stores in `output` a buffer of its own, to be handed back to
  // release(); false on any failure. Neither call keeps anything.
  virtual bool protect(DataBlob* input, DataBlob* entropy, DataBlob* output) noexcept = 0;
  // `description` may receive a buffer of the backend's that must be released as well.
  virtual bool unprotect(DataBlob* input, wchar_t** description, DataBlob* entropy,
                         DataBlob* output) noexcept = 0;
  virtual void release(void* memory) noexcept = 0;
};

// The system's own backend. Throws std::runtime_error when it cannot be bound (Windows: the
// library or a function is missing; elsewhere: no home or configuration folder to keep the
// key in, or no AES-256-GCM).
std::shared_ptr<DataProtectionBackend> system_data_protection();

#ifndef _WIN32
// AES-256-GCM under a random 32-byte key kept in an owner-only file, the caller's entropy
// bound in as associated data: other bytes, another entropy or another user's key all fail
// the tag check. Unlike the Windows API the key is not tied to the logon secret: root, the same
// user's other processes and anyone reading the unencrypted home folder offline can use it.
// What it does give: other local users cannot read it (0600, owner checked), data files copied
// without it are useless, and tampering is detected.
class UserKeyDataProtection final : public DataProtectionBackend {
 public:
  // The key is created on the first protect, never on unprotect; nothing is touched here.
  explicit UserKeyDataProtection(std::filesystem::path key_file);

  // $XDG_CONFIG_HOME (or ~/.config) / Velko / keys / data-protection.key, outside the folders
  // of the protected files. Throws std::runtime_error when neither variable gives an absolute
  // folder.
  static std::filesystem::path default_key_file();

  bool protect(DataBlob* input, DataBlob* entropy, DataBlob* output) noexcept override;
  bool unprotect(DataBlob* input, wchar_t** description, DataBlob* entropy,
                 DataBlob* output) noexcept override;
  void release(void* memory) noexcept override;

 private:
  std::filesystem::path _key_file;
};
#endif

}  // namespace velko::platform
