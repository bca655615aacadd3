/*
 * Gives the account records their text forms and checks quota numbers on construction. The enum
 * names are spelled once, in the to_string functions, and the reverse lookups search through
 * these, so both directions agree. The repr methods build on one another and on the helpers in
 * repr, and the stream operators simply print repr.
 */
#include "app/domain/account.h"

#include <stdexcept>

#include "app/domain/repr.h"

namespace velko::domain {

std::string_view to_string(EntitlementMode mode) noexcept {
  switch (mode) {
    case EntitlementMode::SUBSCRIBER: return "subscriber";
    case EntitlementMode::FREE: return "free";
    // NONE leaves the switch to share the final return, which also covers a value outside the
    // enumerators. With no default label, compilers can warn when a new enumerator is not handled.
    case EntitlementMode::NONE: break;
  }
  return "none";
}

EntitlementMode entitlement_mode_from_string(std::string_view text) {
  // A new mode must be added to ALL_ENTITLEMENT_MODES as well, or its own text would be refused
  // here. The match is exact, so "Free" throws.
  for (const auto mode : ALL_ENTITLEMENT_MODES) {
    if (to_string(mode) == text) return mode;
  }
  throw std::invalid_argument("unknown entitlement mode");
}

std::string_view to_string(QuotaScope scope) noexcept {
  switch (scope) {
    case QuotaScope::SUBSCRIBER_DAILY: return "subscriber_daily";
    case QuotaScope::ACCOUNT_LIFETIME: return "account_lifetime";
    case QuotaScope::NONE: break;
  }
  return "none";
}

QuotaScope quota_scope_from_string(std::string_view text) {
  // Works as the mode lookup does: a scope absent from ALL_QUOTA_SCOPES cannot be read back.
  for (const auto scope : ALL_QUOTA_SCOPES) {
    if (to_string(scope) == text) return scope;
  }
  throw std::invalid_argument("unknown quota scope");
}

QuotaSnapshot::QuotaSnapshot(QuotaScope scope, std::int64_t limit, std::int64_t used, std::int64_t remaining,
                             std::optional<OffsetDateTime> resets_at)
    : _scope(scope), _limit(limit), _used(used), _remaining(remaining), _resets_at(std::move(resets_at)) {
  // This test has to come first, because the subtraction below relies on both counts being
  // non-negative.
  if (limit < 0 || used < 0 || remaining < 0) throw std::invalid_argument("quota values cannot be negative");
  // Both counts are non-negative here, so the difference cannot overflow.
  const std::int64_t capacity = limit - used > 0 ? limit - used : 0;
  // With limit 100 and used 12 the capacity is 88, so 88 passes and 89 throws. With limit 5 and
  // used 8 the capacity is 0, so overuse is accepted as long as nothing remains. A remaining count
  // below the capacity is also allowed.
  if (remaining > capacity) throw std::invalid_argument("remaining quota exceeds the available capacity");
}

std::string QuotaSnapshot::repr() const {
  return "QuotaSnapshot(scope=" + repr::quoted(to_string(_scope)) + ", limit=" + std::to_string(_limit) +
         ", used=" + std::to_string(_used) + ", remaining=" + std::to_string(_remaining) +
         ", resets_at=" + repr::time(_resets_at) + ")";
}

std::string EntitlementSnapshot::repr() const {
  return "EntitlementSnapshot(mode=" + repr::quoted(to_string(mode)) + ", active=" +
         std::string(repr::boolean(active)) + ", expires_at=" + repr::time(expires_at) + ")";
}

std::string QuotaSummary::repr() const {
  return "QuotaSummary(quota=" + quota.repr() + ", display_quota=" + display_quota.repr() +
         ", permanent_quota=" + permanent_quota.repr() + ")";
}

std::string AccountSnapshot::repr() const {
  // Only the mode and scopes are taken from the nested records; calling their repr would bring
  // counts and times into the text.
  return "AccountSnapshot(signed_in=" + std::string(repr::boolean(signed_in)) +
         ", entitlement_mode=" + repr::quoted(to_string(entitlement.mode)) +
         ", quota_scope=" + repr::quoted(to_string(quota.scope())) +
         ", permanent_quota_scope=" + repr::quoted(to_string(permanent_quota.scope())) + ")";
}

std::string LoginSession::repr() const {
  // The credential is printed through its own repr, which keeps the token out of the text.
  return "LoginSession(credential=" + credential.repr() + ", expires_at=" + expires_at.to_iso8601() + ")";
}

std::ostream& operator<<(std::ostream& os, const QuotaSnapshot& value) { return os << value.repr(); }
std::ostream& operator<<(std::ostream& os, const EntitlementSnapshot& value) { return os << value.repr(); }
std::ostream& operator<<(std::ostream& os, const QuotaSummary& value) { return os << value.repr(); }
std::ostream& operator<<(std::ostream& os, const FirstPartyLinks& value) { return os << value.repr(); }
std::ostream& operator<<(std::ostream& os, const AccountSnapshot& value) { return os << value.repr(); }
std::ostream& operator<<(std::ostream& os, const LoginSession& value) { return os << value.repr(); }

}  // namespace velko::domain
