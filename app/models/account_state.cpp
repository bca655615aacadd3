/*
 * Turns the account state into text, decides whether an analysis may start, and builds the named
 * sample states. The mode and its string form convert both ways through one switch, which the
 * parser searches instead of keeping a second table. The sample builders fill fresh values, and
 * those with an e-mail take it from one shared demo address.
 */
#include "app/models/account_state.h"

#include <algorithm>
#include <stdexcept>

#include "app/domain/repr.h"
#include "app/domain/service_host.h"

namespace velko::models {

using domain::EntitlementMode;

// CLOUD_ERROR leaves the switch for the final return, which also answers a value outside the enum.
// With no default label, compilers can warn about a new mode without a case.
std::string_view to_string(AccountMode mode) noexcept {
  switch (mode) {
    case AccountMode::SIGNED_OUT: return "signed_out";
    case AccountMode::SUBSCRIBER: return "subscriber";
    case AccountMode::FREE: return "free";
    case AccountMode::EXHAUSTED: return "exhausted";
    case AccountMode::CLOUD_ERROR: break;
  }
  return "cloud_error";
}

AccountMode account_mode_from_string(std::string_view text) {
  // Compares against to_string() of each listed mode, so a new mode can be parsed only once it is
  // in ALL_ACCOUNT_MODES. Case counts: "Free" throws.
  for (const auto mode : ALL_ACCOUNT_MODES) {
    if (to_string(mode) == text) return mode;
  }
  throw std::invalid_argument("unknown account mode");
}

const std::string& demo_email() {
  // Built on the first call and kept until the program ends, so the returned reference can be
  // held.
  static const std::string email = "demo@" + std::string(SERVICE_WEB_HOST);
  return email;
}

std::string AccountState::quota_text() const { return std::to_string(remaining) + " / " + std::to_string(limit); }

bool AccountState::is_authorized_preview() const noexcept {
  // These two modes refuse before any count is read, so a leftover permanent quota cannot let them
  // through.
  if (mode == AccountMode::EXHAUSTED || mode == AccountMode::CLOUD_ERROR) return false;
  if (mode == AccountMode::SUBSCRIBER && remaining > 0) return true;
  // An unset permanent quota counts as none. A subscriber with remaining 0 and permanent 3 passes
  // here; a free account with remaining 5 and no permanent quota does not.
  return mode != AccountMode::SIGNED_OUT && permanent_remaining.has_value() && *permanent_remaining > 0;
}

std::string AccountState::repr() const {
  return "AccountState(mode=" + domain::repr::quoted(to_string(mode)) +
         ", entitlement_mode=" + domain::repr::quoted(domain::to_string(entitlement_mode)) +
         ", remaining=" + std::to_string(remaining) + ", limit=" + std::to_string(limit) +
         ", permanent_remaining=" + domain::repr::integer(permanent_remaining) + ")";
}

AccountState AccountState::subscriber(std::int64_t remaining, std::int64_t limit, std::int64_t permanent_remaining) {
  // Designated initializers must follow the declaration order of the fields. A call with remaining
  // -5 and limit 100 shows "0 / 100".
  return AccountState{.mode = AccountMode::SUBSCRIBER,
                      .entitlement_mode = EntitlementMode::SUBSCRIBER,
                      .email = demo_email(),
                      .remaining = std::max<std::int64_t>(0, remaining),
                      .limit = std::max<std::int64_t>(0, limit),
                      .permanent_remaining = std::max<std::int64_t>(0, permanent_remaining),
                      .expires_text = "订阅有效 · 31天0小时",
                      .badge_text = "订阅已激活"};
}

AccountState AccountState::signed_out() {
  return AccountState{.mode = AccountMode::SIGNED_OUT,
                      .entitlement_mode = EntitlementMode::NONE,
                      .badge_text = "未登录",
                      .service_text = "登录后可同步订阅权益"};
}

AccountState AccountState::subscriber_exhausted(std::int64_t limit) {
  // Only the e-mail and the expiry text are taken from this value.
  const AccountState interim = subscriber(0, limit, 0);
  return AccountState{.mode = AccountMode::EXHAUSTED,
                      .entitlement_mode = EntitlementMode::SUBSCRIBER,
                      .email = interim.email,
                      .remaining = 0,
                      .limit = limit,
                      .permanent_remaining = 0,
                      .expires_text = interim.expires_text,
                      .badge_text = "今日额度已用完"};
}

AccountState AccountState::cloud_error() {
  return AccountState{.mode = AccountMode::CLOUD_ERROR,
                      .entitlement_mode = EntitlementMode::NONE,
                      .email = demo_email(),
                      .badge_text = "云端连接异常",
                      .service_text = "Velko AI 云端暂时繁忙"};
}

std::ostream& operator<<(std::ostream& os, const AccountState& value) { return os << value.repr(); }

}  // namespace velko::models
