#pragma once

// The client's closed table of error codes and the one exception family that carries a
// failure to the user. The code's string is its name; that is its form on the wire and in
// stored files.

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velko::domain {

enum class ErrorCode {
  AUTH_REQUIRED,
  INVALID_CREDENTIALS,
  ACCOUNT_DISABLED,
  ENTITLEMENT_REQUIRED,
  DAILY_QUOTA_EXHAUSTED,
  MATERIAL_UNSUPPORTED,
  ANALYSIS_BUSY,
  NETWORK_UNSTABLE,
  TICKET_EXPIRED,
  RESOURCE_UNAVAILABLE,
  RECOVERY_SOURCE_EXPIRED,
  LOCAL_STORAGE_ERROR,
  PROTOCOL_ERROR,
  CONFIGURATION_ERROR,
  CREDENTIAL_STORAGE_ERROR,
  RECOVERY_STORAGE_ERROR,
  MACHINE_IDENTITY_UNAVAILABLE,
};

// Every member, in declaration order.
inline constexpr std::array<ErrorCode, 17> ALL_ERROR_CODES = {
    ErrorCode::AUTH_REQUIRED,           ErrorCode::INVALID_CREDENTIALS,   ErrorCode::ACCOUNT_DISABLED,
    ErrorCode::ENTITLEMENT_REQUIRED,    ErrorCode::DAILY_QUOTA_EXHAUSTED, ErrorCode::MATERIAL_UNSUPPORTED,
    ErrorCode::ANALYSIS_BUSY,           ErrorCode::NETWORK_UNSTABLE,      ErrorCode::TICKET_EXPIRED,
    ErrorCode::RESOURCE_UNAVAILABLE,    ErrorCode::RECOVERY_SOURCE_EXPIRED, ErrorCode::LOCAL_STORAGE_ERROR,
    ErrorCode::PROTOCOL_ERROR,          ErrorCode::CONFIGURATION_ERROR,   ErrorCode::CREDENTIAL_STORAGE_ERROR,
    ErrorCode::RECOVERY_STORAGE_ERROR,  ErrorCode::MACHINE_IDENTITY_UNAVAILABLE,
};

// The code's string, identical to the member name ("AUTH_REQUIRED").
std::string_view to_string(ErrorCode code) noexcept;
// Exact, case-sensitive match of the whole text; std::invalid_argument("unknown error code")
// for anything else.
ErrorCode error_code_from_string(std::string_view text);
// The fixed Simplified Chinese message shown to the user (UTF-8).
std::string_view user_message(ErrorCode code) noexcept;
// True exactly for ANALYSIS_BUSY, NETWORK_UNSTABLE, TICKET_EXPIRED, RESOURCE_UNAVAILABLE.
bool retryable(ErrorCode code) noexcept;

// The one failure that reaches the user. what() is the code's user message.
class ClientError : public std::runtime_error {
 public:
  explicit ClientError(ErrorCode code);

  ErrorCode code() const noexcept { return _code; }
  bool retryable() const noexcept { return _retryable; }
  // "ClientError(code='PROTOCOL_ERROR')" for every kind; never holds the message.
  std::string repr() const;

 private:
  ErrorCode _code;
  bool _retryable;
};

// Fixed-code kinds. A handler for one kind catches only that kind: a ClientError built
// directly with PROTOCOL_ERROR is no ProtocolError.
class ProtocolError final : public ClientError {
 public:
  ProtocolError() : ClientError(ErrorCode::PROTOCOL_ERROR) {}
};
class ConfigurationError final : public ClientError {
 public:
  ConfigurationError() : ClientError(ErrorCode::CONFIGURATION_ERROR) {}
};
class CredentialStorageError final : public ClientError {
 public:
  CredentialStorageError() : ClientError(ErrorCode::CREDENTIAL_STORAGE_ERROR) {}
};
class RecoveryStorageError final : public ClientError {
 public:
  RecoveryStorageError() : ClientError(ErrorCode::RECOVERY_STORAGE_ERROR) {}
};
class MachineIdentityError final : public ClientError {
 public:
  MachineIdentityError() : ClientError(ErrorCode::MACHINE_IDENTITY_UNAVAILABLE) {}
};

}  // namespace velko::domain
