#pragma once

// The account as the account header shows it. An immutable value without checks: build it
// with designated initializers, "copy with changes" is a copy plus field assignment.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/domain/account.h"

namespace velko::models {

enum class AccountMode { SIGNED_OUT, SUBSCRIBER, FREE, EXHAUSTED, CLOUD_ERROR };
inline constexpr std::array<AccountMode, 5> ALL_ACCOUNT_MODES = {AccountMode::SIGNED_OUT, AccountMode::SUBSCRIBER,
                                                                 AccountMode::FREE, AccountMode::EXHAUSTED,
                                                                 AccountMode::CLOUD_ERROR};
// "signed_out", "subscriber", "free", "exhausted", "cloud_error".
std::string_view to_string(AccountMode mode) noexcept;
// Exact match; std::invalid_argument("unknown account mode") otherwise.
AccountMode account_mode_from_string(std::string_view text);

// The one demo address of the named states below, on the service's web host.
const std::string& demo_email();

struct AccountState {
  AccountMode mode = AccountMode::SIGNED_OUT;
  domain::EntitlementMode entitlement_mode = domain::EntitlementMode::NONE;
  std::string email{};
  std::int64_t remaining = 0;
  std::int64_t limit = 0;
  std::optional<std::int64_t> permanent_remaining{};
  std::string expires_text{};
  std::string badge_text{};
  std::string service_text = "Velko AI 云端服务正常";

  // "88 / 100", unclamped.
  std::string quota_text() const;
  // Whether an analysis may start: never when EXHAUSTED, CLOUD_ERROR or SIGNED_OUT; a
  // subscriber on its daily or permanent quota; a free account on its permanent quota only.
  bool is_authorized_preview() const noexcept;
  // AccountState(mode='subscriber', entitlement_mode='subscriber', remaining=88, limit=100,
  // permanent_remaining=50); never the e-mail or the texts.
  std::string repr() const;

  bool operator==(const AccountState&) const = default;

  // Sample subscription; each count raised to at least 0.
  static AccountState subscriber(std::int64_t remaining = 88, std::int64_t limit = 100,
                                 std::int64_t permanent_remaining = 50);
  static AccountState signed_out();
  static AccountState subscriber_exhausted(std::int64_t limit = 100);
  static AccountState cloud_error();
};

std::ostream& operator<<(std::ostream& os, const AccountState& value);

}  // namespace velko::models
