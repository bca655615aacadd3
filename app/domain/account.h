#pragma once

// The account as the service reports it: sign-in result, entitlement, quotas, first-party
// links and the bootstrap snapshot. Only QuotaSnapshot checks its values; the other records
// are plain aggregates built with designated initializers.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/domain/datetime.h"
#include "app/domain/secrets.h"

namespace velko::domain {

enum class EntitlementMode { SUBSCRIBER, FREE, NONE };
inline constexpr std::array<EntitlementMode, 3> ALL_ENTITLEMENT_MODES = {
    EntitlementMode::SUBSCRIBER, EntitlementMode::FREE, EntitlementMode::NONE};
// "subscriber", "free", "none".
std::string_view to_string(EntitlementMode mode) noexcept;
// Exact match; std::invalid_argument("unknown entitlement mode") otherwise.
EntitlementMode entitlement_mode_from_string(std::string_view text);

enum class QuotaScope { SUBSCRIBER_DAILY, ACCOUNT_LIFETIME, NONE };
inline constexpr std::array<QuotaScope, 3> ALL_QUOTA_SCOPES = {QuotaScope::SUBSCRIBER_DAILY,
                                                               QuotaScope::ACCOUNT_LIFETIME, QuotaScope::NONE};
// "subscriber_daily", "account_lifetime", "none".
std::string_view to_string(QuotaScope scope) noexcept;
// Exact match; std::invalid_argument("unknown quota scope") otherwise.
QuotaScope quota_scope_from_string(std::string_view text);

// One quota. Construction refuses negative counts ("quota values cannot be negative") and a
// remaining count above max(0, limit - used) ("remaining quota exceeds the available capacity").
class QuotaSnapshot {
 public:
  // Scope NONE with zero counts: the "no quota" value.
  QuotaSnapshot() = default;
  QuotaSnapshot(QuotaScope scope, std::int64_t limit, std::int64_t used, std::int64_t remaining,
                std::optional<OffsetDateTime> resets_at = std::nullopt);

  QuotaScope scope() const noexcept { return _scope; }
  std::int64_t limit() const noexcept { return _limit; }
  std::int64_t used() const noexcept { return _used; }
  std::int64_t remaining() const noexcept { return _remaining; }
  const std::optional<OffsetDateTime>& resets_at() const noexcept { return _resets_at; }

  bool operator==(const QuotaSnapshot&) const = default;
  // QuotaSnapshot(scope='subscriber_daily', limit=100, used=12, remaining=88, resets_at=...)
  std::string repr() const;

 private:
  QuotaScope _scope = QuotaScope::NONE;
  std::int64_t _limit = 0;
  std::int64_t _used = 0;
  std::int64_t _remaining = 0;
  std::optional<OffsetDateTime> _resets_at{};
};

struct EntitlementSnapshot {
  EntitlementMode mode = EntitlementMode::NONE;
  bool active = false;
  std::optional<OffsetDateTime> expires_at{};

  bool operator==(const EntitlementSnapshot&) const = default;
  std::string repr() const;
};

// The quota triple published after each analysis, release and completed task.
struct QuotaSummary {
  QuotaSnapshot quota{};
  QuotaSnapshot display_quota{};
  QuotaSnapshot permanent_quota{};

  bool operator==(const QuotaSummary&) const = default;
  std::string repr() const;
};

// The user-centre, purchase and renew pages (https on the service's web host; the answer
// reader checks them). Prints as "FirstPartyLinks(<redacted>)".
struct FirstPartyLinks {
  std::string user_center{};
  std::string purchase{};
  std::string renew{};

  bool operator==(const FirstPartyLinks&) const = default;
  std::string repr() const { return "FirstPartyLinks(<redacted>)"; }
};

// The account of a bootstrap answer. Its text form holds only the signed-in flag and the
// three mode/scope strings: no e-mail, subject id, links, counts or times.
struct AccountSnapshot {
  OffsetDateTime server_time{};
  bool signed_in = false;
  std::string display_email{};
  EntitlementSnapshot entitlement{};
  QuotaSnapshot quota{};
  QuotaSnapshot permanent_quota{};
  FirstPartyLinks links{};
  std::string subject_id{};  // empty when there is none

  bool operator==(const AccountSnapshot&) const = default;
  // AccountSnapshot(signed_in=True, entitlement_mode='subscriber', quota_scope='subscriber_daily',
  // permanent_quota_scope='account_lifetime')
  std::string repr() const;
};

// The result of a sign-in.
struct LoginSession {
  SessionCredential credential;
  OffsetDateTime expires_at{};

  bool operator==(const LoginSession&) const = default;
  // LoginSession(credential=SessionCredential(<redacted>), expires_at=...)
  std::string repr() const;
};

std::ostream& operator<<(std::ostream& os, const QuotaSnapshot& value);
std::ostream& operator<<(std::ostream& os, const EntitlementSnapshot& value);
std::ostream& operator<<(std::ostream& os, const QuotaSummary& value);
std::ostream& operator<<(std::ostream& os, const FirstPartyLinks& value);
std::ostream& operator<<(std::ostream& os, const AccountSnapshot& value);
std::ostream& operator<<(std::ostream& os, const LoginSession& value);

}  // namespace velko::domain
