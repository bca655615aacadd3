#pragma once

// Protection of small secrets at rest (CredentialProtector) and the stores of the sign-in
// token: the protected file session.dat, or memory only for this run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/domain/secrets.h"
#include "app/platform/data_protection.h"

namespace velko::storage {

// Protects and unprotects byte strings; every failure is a CredentialStorageError.
class CredentialProtector {
 public:
  virtual ~CredentialProtector() = default;
  virtual std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plaintext) const = 0;
  // The caller owns (and should wipe) the returned plain bytes.
  virtual std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> ciphertext) const = 0;
};

// The entropy of the sign-in token file: 28 ASCII bytes, the same on every run and machine.
inline constexpr std::string_view ENTROPY = "VelkoAiDownloader.session.v1";

// The platform's data protection for the current user (the Windows data-protection API, or
// the per-user key file elsewhere) with a fixed entropy and no user interface.
class WindowsDpapiProtector final : public CredentialProtector {
 public:
  struct Options {
    std::string entropy = std::string(ENTROPY);
    // Empty: the system's own backend (platform::system_data_protection).
    std::shared_ptr<platform::DataProtectionBackend> backend;
  };

  // Throws CredentialStorageError for an entropy that is empty or over 256 bytes, or when the
  // platform's functions cannot be bound. Makes no protection call.
  WindowsDpapiProtector();
  explicit WindowsDpapiProtector(Options options);

  std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plaintext) const override;
  std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> ciphertext) const override;

  static constexpr std::uint32_t CRYPTPROTECT_UI_FORBIDDEN = 1;

 private:
  std::vector<std::uint8_t> _transform(std::span<const std::uint8_t> value, bool decrypt) const;

  std::string _entropy;
  std::shared_ptr<platform::DataProtectionBackend> _backend;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<domain::SessionCredential> load() = 0;
  virtual void save(const domain::SessionCredential& credential) = 0;
  virtual void clear() = 0;
  virtual std::string to_string() const { return "CredentialStore(<redacted>)"; }
};

inline std::ostream& operator<<(std::ostream& out, const CredentialStore& store) {
  return out << store.to_string();
}

// Keeps the token for the life of the process only (used when data protection is missing).
class MemoryCredentialStore final : public CredentialStore {
 public:
  MemoryCredentialStore() = default;
  std::optional<domain::SessionCredential> load() override;
  void save(const domain::SessionCredential& credential) override;
  void clear() override;
  std::string to_string() const override { return "MemoryCredentialStore(<redacted>)"; }

 private:
  mutable std::mutex _lock;
  std::optional<domain::SessionCredential> _credential;
};

// "VELKO-DPAPI-V1" and a NUL: 15 bytes.
inline constexpr std::string_view CREDENTIAL_FILE_MAGIC{"VELKO-DPAPI-V1\0", 15};
inline constexpr std::size_t CREDENTIAL_MAX_CIPHERTEXT_BYTES = 65536;

// The token in one protected file, replaced atomically by every save.
class DpapiCredentialStore final : public CredentialStore {
 public:
  // Touches no file. Without a protector it builds WindowsDpapiProtector() with ENTROPY, whose
  // CredentialStorageError leaves this constructor.
  explicit DpapiCredentialStore(std::filesystem::path path,
                                std::shared_ptr<const CredentialProtector> protector = nullptr);

  // None when nothing is at the path (a dangling link included); CredentialStorageError for
  // every fault, the damaged file staying where it is.
  std::optional<domain::SessionCredential> load() override;
  void save(const domain::SessionCredential& credential) override;
  void clear() override;
  std::string to_string() const override { return "DpapiCredentialStore(<redacted>)"; }

 private:
  std::filesystem::path _path;
  std::shared_ptr<const CredentialProtector> _protector;
};

}  // namespace velko::storage
