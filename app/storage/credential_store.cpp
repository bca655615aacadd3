/*
 * Protects the sign-in token at rest and stores it in a file or in memory. The protector copies
 * the caller's bytes and its entropy into wiped buffers, passes them to the platform backend and
 * returns the result as a fresh vector. The file store puts a fixed marker before the protected
 * bytes on save, and checks that marker and the size before it unprotects them on load. The memory
 * store guards one optional credential with a mutex. Faults in the protector and the file store
 * reach the caller as CredentialStorageError, so callers have one type to handle.
 */
#include "app/storage/credential_store.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>

#include "app/domain/errors.h"
#include "app/domain/text.h"
#include "app/platform/file_ops.h"

namespace velko::storage {
namespace fs = std::filesystem;
using namespace velko::domain;

namespace {

constexpr std::size_t MAX_ENTROPY_BYTES = 256;

// A private copy that is wiped before it is freed.
struct WipedBuffer {
  std::vector<std::uint8_t> bytes;
  explicit WipedBuffer(std::span<const std::uint8_t> source) : bytes(source.begin(), source.end()) {}
  // Takes over bytes handed back by a protector, so the one buffer that held them is wiped.
  explicit WipedBuffer(std::vector<std::uint8_t>&& source) : bytes(std::move(source)) {}
  ~WipedBuffer() { wipe(); }
  // May run more than once on the same buffer: the bytes are zeroed but the size stays, so the
  // destructor can repeat an earlier call harmlessly.
  void wipe() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

WindowsDpapiProtector::WindowsDpapiProtector() : WindowsDpapiProtector(Options{}) {}

// The entropy must hold 1 to 256 bytes. A backend passed in the options wins over the system's
// own, and a null result from either is refused, so _transform can use _backend without testing
// it.
WindowsDpapiProtector::WindowsDpapiProtector(Options options) {
  try {
    if (options.entropy.empty() || options.entropy.size() > MAX_ENTROPY_BYTES)
      throw CredentialStorageError();
    _entropy = std::move(options.entropy);
    _backend = options.backend ? std::move(options.backend) : platform::system_data_protection();
    if (!_backend) throw CredentialStorageError();
  } catch (const CredentialStorageError&) {
    throw;
  } catch (...) {
    throw CredentialStorageError();
  }
}

std::vector<std::uint8_t> WindowsDpapiProtector::protect(std::span<const std::uint8_t> plaintext) const {
  return _transform(plaintext, false);
}

std::vector<std::uint8_t> WindowsDpapiProtector::unprotect(
    std::span<const std::uint8_t> ciphertext) const {
  return _transform(ciphertext, true);
}

// Shared body of protect and unprotect; the flag picks the backend call. Empty input is refused in
// both directions, so an empty token cannot be protected here.
std::vector<std::uint8_t> WindowsDpapiProtector::_transform(std::span<const std::uint8_t> value,
                                                            bool decrypt) const {
  if (value.empty()) throw CredentialStorageError();
  try {
    // The blob length is 32 bits wide. Without this test the cast below would silently cut a
    // larger size and only part of the value would be processed.
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) throw CredentialStorageError();
    // The system sees only these copies, never the caller's bytes or the stored entropy.
    WipedBuffer input(value);
    WipedBuffer entropy(as_bytes(_entropy));
    platform::DataBlob input_blob{static_cast<std::uint32_t>(input.bytes.size()), input.bytes.data()};
    platform::DataBlob entropy_blob{static_cast<std::uint32_t>(entropy.bytes.size()),
                                    entropy.bytes.data()};
    platform::DataBlob output_blob{};
    wchar_t* description = nullptr;

    // Releases what the backend allocated on each way out, exceptions included. It is declared
    // after the buffers and blobs it refers to, so it is destroyed before them and its references
    // are still valid.
    struct Cleanup {
      const WindowsDpapiProtector& owner;
      platform::DataBlob& output;
      wchar_t*& description;
      WipedBuffer& input;
      WipedBuffer& entropy;
      ~Cleanup() {
        if (output.pbData) {
          // The output may be plain text, so it is zeroed while the memory is still owned; after
          // release it must not be touched.
          OPENSSL_cleanse(output.pbData, output.cbData);
          owner._backend->release(output.pbData);
          output.pbData = nullptr;
        }
        // Only unprotect receives the address of this pointer, so it stays null when protecting.
        if (description) owner._backend->release(description);
        input.wipe();
        entropy.wipe();
      }
    } cleanup{*this, output_blob, description, input, entropy};

    const bool ok = decrypt ? _backend->unprotect(&input_blob, &description, &entropy_blob, &output_blob)
                            : _backend->protect(&input_blob, &entropy_blob, &output_blob);
    // A reported success with no bytes counts as a failure too. The throw still passes through the
    // cleanup, which releases any output.
    if (!ok || !output_blob.pbData || output_blob.cbData == 0) throw CredentialStorageError();
    // The returned vector is built before the cleanup runs, so the copy is complete when the
    // backend's buffer is wiped. From here on the caller owns the bytes.
    return std::vector<std::uint8_t>(output_blob.pbData, output_blob.pbData + output_blob.cbData);
  } catch (const CredentialStorageError&) {
    throw;
  } catch (...) {
    throw CredentialStorageError();
  }
}

std::optional<domain::SessionCredential> MemoryCredentialStore::load() {
  // The lock is held until the returned copy is made, so a save or clear on another thread cannot
  // change the credential halfway through.
  std::lock_guard guard(_lock);
  return _credential;
}

void MemoryCredentialStore::save(const domain::SessionCredential& credential) {
  std::lock_guard guard(_lock);
  _credential = credential;
}

void MemoryCredentialStore::clear() {
  std::lock_guard guard(_lock);
  _credential.reset();
}

DpapiCredentialStore::DpapiCredentialStore(fs::path path,
                                           std::shared_ptr<const CredentialProtector> protector)
    : _path(std::move(path)),
      _protector(protector ? std::move(protector) : std::make_shared<WindowsDpapiProtector>()) {}

std::optional<domain::SessionCredential> DpapiCredentialStore::load() {
  try {
    if (!platform::exists_following_links(_path)) return std::nullopt;
    if (platform::entry_kind(_path) != platform::EntryKind::regular) throw CredentialStorageError();
    // The limit is 15 marker bytes plus 65536, that is 65551 bytes.
    const std::vector<std::uint8_t> content = platform::read_file(
        _path, CREDENTIAL_FILE_MAGIC.size() + CREDENTIAL_MAX_CIPHERTEXT_BYTES, true);
    // Accepted sizes run from 16 to 65551 bytes: a file holding the marker alone has nothing to
    // unprotect. The size test comes first so that memcmp never reads past the end of a short
    // file.
    if (content.size() <= CREDENTIAL_FILE_MAGIC.size() ||
        content.size() > CREDENTIAL_FILE_MAGIC.size() + CREDENTIAL_MAX_CIPHERTEXT_BYTES ||
        std::memcmp(content.data(), CREDENTIAL_FILE_MAGIC.data(), CREDENTIAL_FILE_MAGIC.size()) != 0)
      throw CredentialStorageError();
    WipedBuffer plain(_protector->unprotect(
        std::span(content).subspan(CREDENTIAL_FILE_MAGIC.size())));
    std::string text(plain.bytes.begin(), plain.bytes.end());
    // The string is a second plain copy of the token beside the wiped buffer. This guard is
    // declared after it and so wipes it before its memory is freed, also when the UTF-8 test
    // throws.
    struct TextWipe {
      std::string& text;
      ~TextWipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } text_wipe{text};
    if (!text::is_valid_utf8(text)) throw CredentialStorageError();
    return SessionCredential(text);
  } catch (const CredentialStorageError&) {
    throw;
  } catch (...) {
    throw CredentialStorageError();
  }
}

void DpapiCredentialStore::save(const domain::SessionCredential& credential) {
  try {
    const std::string_view token = credential.reveal();
    if (!text::is_valid_utf8(token)) throw CredentialStorageError();
    // Protection and the size test come before any change on disk, so a failure in them leaves the
    // earlier file as it was. The limit matches the one in load, which would refuse a larger file.
    const std::vector<std::uint8_t> protected_bytes = _protector->protect(as_bytes(token));
    if (protected_bytes.empty() || protected_bytes.size() > CREDENTIAL_MAX_CIPHERTEXT_BYTES)
      throw CredentialStorageError();
    if (_path.has_parent_path()) fs::create_directories(_path.parent_path());
    // A link is refused only when something exists behind it; a dangling one is replaced.
    if (platform::exists_following_links(_path) && platform::is_link(_path))
      throw CredentialStorageError();
    // The file is the marker followed directly by the protected bytes, with no length field: 200
    // protected bytes make a 215-byte file.
    std::vector<std::uint8_t> content(CREDENTIAL_FILE_MAGIC.begin(), CREDENTIAL_FILE_MAGIC.end());
    content.insert(content.end(), protected_bytes.begin(), protected_bytes.end());
    platform::write_file_atomically(_path, std::span<const std::uint8_t>(content));
  } catch (const CredentialStorageError&) {
    throw;
  } catch (...) {
    throw CredentialStorageError();
  }
}

void DpapiCredentialStore::clear() {
  try {
    if (platform::is_link(_path)) throw CredentialStorageError();
    platform::remove_entry(_path);
  } catch (const CredentialStorageError&) {
    throw;
  } catch (...) {
    throw CredentialStorageError();
  }
}

}  // namespace velko::storage
