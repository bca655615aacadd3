#include "app/domain/secrets.h"

#include <stdexcept>

#include <openssl/crypto.h>

#include "app/domain/text.h"

namespace velko::domain::detail {

void wipe(std::string& s) noexcept {
  // Growing to the capacity stays within the buffer and lets the whole of it be cleansed,
  // including bytes a shorter or moved-from value left behind.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void check_sensitive_text(std::string_view value) {
  if (value.empty() || !text::is_valid_utf8(value)) {
    throw std::invalid_argument("sensitive value must be a non-empty string");
  }
  if (text::utf8_length(value) > MAX_SENSITIVE_CHARS) {
    throw std::invalid_argument("sensitive value exceeds the allowed size");
  }
}

void check_machine_digest(std::string_view value) {
  if (!text::is_lower_hex(value, 64)) {
    throw std::invalid_argument("machine digest must be 64 lowercase hexadecimal characters");
  }
}

}  // namespace velko::domain::detail
