/*
 * Turns the machine's own identifier into a digest: product_digest calls the stored reader, and
 * digest_of normalises and hashes the text it returns. The default reader, read_machine_guid, is
 * chosen at build time: a registry value on Windows, a machine id file elsewhere. Text from a
 * caller's reader passes the same checks in digest_of, so those do not rely on what
 * read_machine_guid has already refused. Nothing is cached, and failures on the way leave as
 * MachineIdentityError.
 */
#include "app/platform/machine_identity.h"

#include <openssl/evp.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <exception>
#include <string_view>

#include "app/domain/errors.h"
#include "app/domain/text.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "app/platform/file_ops.h"
#endif

namespace velko::platform {
using namespace velko::domain;
namespace {

// 28 printable ASCII characters and a NUL; changing it changes every machine's digest.
constexpr std::array<char, 29> DOMAIN_PREFIX = {'V', 'e', 'l', 'k', 'o', 'A', 'i', 'D', 'o', 'w',
                                                'n', 'l', 'o', 'a', 'd', 'e', 'r', '/', 'm', 'a',
                                                'c', 'h', 'i', 'n', 'e', '/', 'v', '1', '\0'};

constexpr std::size_t MAX_GUID_CHARS = 1024;

// Full Unicode lower-casing (root locale), as the identity was always normalised.
std::string lower_case(const std::string& text) {
  // UTF-8 never needs more UTF-16 units than it has bytes, so this size suffices; the extra unit
  // leaves room for the terminator.
  std::u16string wide(text.size() + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) throw MachineIdentityError();
  wide.resize(static_cast<std::size_t>(wide_length));
  // Lower-casing can lengthen text, hence the spare room. Should it still not fit, ICU reports an
  // overflow as a failure and the call throws instead of cutting the identity short.
  std::u16string lowered(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t lowered_length =
      u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                   static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) throw MachineIdentityError();
  lowered.resize(static_cast<std::size_t>(lowered_length));
  // One UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair takes four for its two
  // units.
  std::string out(lowered.size() * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
              static_cast<int32_t>(lowered.size()), &status);
  if (U_FAILURE(status)) throw MachineIdentityError();
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

domain::MachineDigest digest_of(const std::string& guid) {
  if (!text::is_valid_utf8(guid)) throw MachineIdentityError();
  const std::string normalised = lower_case(text::strip(guid));
  const std::size_t length = text::utf8_length(normalised);
  // Measured after stripping and lower-casing, so text that strips down to nothing is refused
  // here.
  if (length < 1 || length > MAX_GUID_CHARS) throw MachineIdentityError();
  // The hashed prefix ends in a NUL that separates it from the identity; with none allowed here,
  // that separator stays the only one.
  if (normalised.find('\0') != std::string::npos) throw MachineIdentityError();

  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hash_length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool hashed = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(ctx, DOMAIN_PREFIX.data(), DOMAIN_PREFIX.size()) == 1 &&
                      EVP_DigestUpdate(ctx, normalised.data(), normalised.size()) == 1 &&
                      EVP_DigestFinal_ex(ctx, hash, &hash_length) == 1 && hash_length == 32;
  // Freed before the throw so that a failed hash leaks nothing; a null context is accepted.
  EVP_MD_CTX_free(ctx);
  if (!hashed) throw MachineIdentityError();
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  // High half first: byte 0xA7 gives "a7", and 32 bytes give 64 digits.
  for (unsigned int i = 0; i < hash_length; ++i) {
    const unsigned char byte = hash[i];
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0F]);
  }
  return MachineDigest(hex);
}

}  // namespace

#ifdef _WIN32

std::string read_machine_guid() {
  try {
    HKEY key = nullptr;
    // Asks for the 64-bit registry view, so a 32-bit build reads the same key as a 64-bit one.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                        KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
      throw MachineIdentityError();
    // Closes the key on every way out, including the throws below.
    struct Closer {
      HKEY key;
      ~Closer() { ::RegCloseKey(key); }
    } closer{key};
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      throw MachineIdentityError();
    // Only text values are a GUID; numbers, binary and multi-strings are not.
    if (type != REG_SZ && type != REG_EXPAND_SZ) throw MachineIdentityError();
    // The size is in bytes: 36 characters and a terminator are 74 bytes, so 37 + 1 = 38 units. A
    // value that outgrows this before the second query makes that query fail.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key, L"MachineGuid", nullptr, &type,
                           reinterpret_cast<BYTE*>(value.data()), &read) != ERROR_SUCCESS)
      throw MachineIdentityError();
    // Registry text may be stored with or without a terminator, so the length comes from the bytes
    // read and trailing NULs are then dropped.
    value.resize(read / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    if (value.empty()) return {};
    // The first call only measures. Unpaired surrogates make it return 0 rather than being
    // replaced, which could give different values the same text.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                                            static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) throw MachineIdentityError();
    std::string text(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                          text.data(), bytes, nullptr, nullptr);
    return text;
  } catch (const MachineIdentityError&) {
    throw;
  } catch (...) {
    throw MachineIdentityError();
  }
}

#else

std::string read_machine_guid() {
  // The second file is tried only when the first cannot be read; one that is read but holds no
  // usable id ends the search with an error.
  for (const char* location : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = read_file(location, 4096, false);
    } catch (...) {
      continue;
    }
    if (bytes.size() > 4096) throw MachineIdentityError();
    const std::string content(bytes.begin(), bytes.end());
    if (!text::is_valid_utf8(content)) throw MachineIdentityError();
    const std::string id = text::strip(content);
    // An unset machine id must not pass for one: every such machine would share it.
    if (id.empty() || id == "uninitialized" || id.find_first_not_of('0') == std::string::npos ||
        !text::is_lower_hex(id, 32))
      throw MachineIdentityError();
    // Returned as read, surrounding whitespace included; digest_of strips it before hashing.
    return content;
  }
  throw MachineIdentityError();
}

#endif

WindowsMachineIdentityProvider::WindowsMachineIdentityProvider(MachineGuidReader reader)
    : _reader(reader ? std::move(reader) : MachineGuidReader(read_machine_guid)) {}

domain::MachineDigest WindowsMachineIdentityProvider::product_digest() const {
  try {
    return digest_of(_reader());
  } catch (const MachineIdentityError&) {
    throw;
  } catch (...) {
    // A caller's reader may throw anything, so other exceptions are turned into the one type
    // callers handle.
    throw MachineIdentityError();
  }
}

}  // namespace velko::platform
