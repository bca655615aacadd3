#pragma once

// Wrapped secrets: the device digest, the sign-in token, download tickets and analysis
// receipts. A value is validated once, never changes, prints only as "Kind(<redacted>)" and
// hands its text out only through reveal(). Values of different kinds never compare equal
// (comparing them does not even compile), and there is no conversion to text.

#include <concepts>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace velko::domain {

// Longest secret, in code points.
inline constexpr std::size_t MAX_SENSITIVE_CHARS = 16384;

namespace detail {
// Overwrites the whole buffer of `s` with zero bytes, then empties it.
void wipe(std::string& s) noexcept;
// "sensitive value must be a non-empty string" (empty or not valid UTF-8) /
// "sensitive value exceeds the allowed size" (over MAX_SENSITIVE_CHARS), as std::invalid_argument.
void check_sensitive_text(std::string_view value);
// "machine digest must be 64 lowercase hexadecimal characters".
void check_machine_digest(std::string_view value);
}  // namespace detail

// Shared body of every kind; `Kind` names itself through Kind::TYPE_NAME.
template <class Kind>
class SensitiveBase {
 public:
  const std::string& reveal() const noexcept { return _value; }
  // Text form: "SessionCredential(<redacted>)".
  std::string repr() const { return std::string(Kind::TYPE_NAME) + "(<redacted>)"; }
  // Display text: always "<redacted>".
  std::string str() const { return "<redacted>"; }
  std::size_t hash() const noexcept { return std::hash<std::string>{}(_value); }

  friend bool operator==(const Kind& a, const Kind& b) noexcept {
    return static_cast<const SensitiveBase&>(a)._value == static_cast<const SensitiveBase&>(b)._value;
  }
  friend std::ostream& operator<<(std::ostream& os, const Kind& value) { return os << value.repr(); }

 protected:
  explicit SensitiveBase(std::string value) {
    try {
      detail::check_sensitive_text(value);
    } catch (...) {
      detail::wipe(value);
      throw;
    }
    _value = std::move(value);
    detail::wipe(value);
  }
  // Copies only: a move would leave an empty value behind that never passed the checks.
  SensitiveBase(const SensitiveBase&) = default;
  SensitiveBase& operator=(const SensitiveBase& other) {
    if (this != &other) {
      detail::wipe(_value);
      _value = other._value;
    }
    return *this;
  }
  ~SensitiveBase() { detail::wipe(_value); }

 private:
  std::string _value;
};

// A secret of no particular kind.
class SensitiveValue final : public SensitiveBase<SensitiveValue> {
 public:
  static constexpr std::string_view TYPE_NAME = "SensitiveValue";
  explicit SensitiveValue(std::string value) : SensitiveBase(std::move(value)) {}
};

// The digest that identifies this device to the service: exactly 64 characters of 0-9, a-f.
class MachineDigest final : public SensitiveBase<MachineDigest> {
 public:
  static constexpr std::string_view TYPE_NAME = "MachineDigest";
  explicit MachineDigest(std::string value) : SensitiveBase(std::move(value)) {
    detail::check_machine_digest(reveal());
  }
};

// The sign-in session token issued by the service.
class SessionCredential final : public SensitiveBase<SessionCredential> {
 public:
  static constexpr std::string_view TYPE_NAME = "SessionCredential";
  explicit SessionCredential(std::string value) : SensitiveBase(std::move(value)) {}
};

// Authorises the download of one candidate; also the recovery ticket of a resumed task.
class TransferTicket final : public SensitiveBase<TransferTicket> {
 public:
  static constexpr std::string_view TYPE_NAME = "TransferTicket";
  explicit TransferTicket(std::string value) : SensitiveBase(std::move(value)) {}
};

// The receipt of one analysis, handed back on release.
class AnalysisReceipt final : public SensitiveBase<AnalysisReceipt> {
 public:
  static constexpr std::string_view TYPE_NAME = "AnalysisReceipt";
  explicit AnalysisReceipt(std::string value) : SensitiveBase(std::move(value)) {}
};

template <class T>
concept SensitiveKind = std::derived_from<T, SensitiveBase<T>>;

}  // namespace velko::domain

// Hashed from the text alone, so equal values hash alike.
template <velko::domain::SensitiveKind T>
struct std::hash<T> {
  std::size_t operator()(const T& value) const noexcept { return value.hash(); }
};
