/*
 * Turns the parsed JSON of login, logout and bootstrap answers into domain records, and holds the
 * field readers that the analysis parsers use as well. A parser first pins down the key list with
 * read_exact, so the later lookups find their members, then reads the fields and compares them
 * with what the caller expects. Two answer layouts are accepted, and is_schema_3 chooses between
 * them before any key is checked. No state is kept between calls, and a fault at any point
 * abandons the whole record.
 */
#include "app/api/contracts.h"

#include "app/api/url.h"
#include "app/domain/errors.h"
#include "app/domain/text.h"
#include "app/domain/service_host.h"

#include <set>

namespace velko::api {

using domain::ProtocolError;
using domain::QuotaScope;
using domain::QuotaSnapshot;

namespace detail {

namespace {

// Equal size plus the presence of every listed name leaves no room for an extra member. This holds
// only while the list names no key twice. The same reference comes back, so a caller can check an
// object and bind it in one statement.
template <class Keys>
const Json& exact_keys(const Json& value, const Keys& keys) {
  if (!value.is_object() || value.size() != std::size(keys)) throw ProtocolError();
  for (std::string_view key : keys) {
    if (!value.contains(key)) throw ProtocolError();
  }
  return value;
}

}  // namespace

// A missing or different version gives false instead of a throw. The caller then applies the older
// key list, which has no "schema_version", so an answer marked 2 is refused there by read_exact.
bool is_schema_3(const Json& value) {
  if (!value.is_object()) return false;
  const auto it = value.find("schema_version");
  return it != value.end() && it->is_number_integer() && it->get<std::int64_t>() == 3;
}

const Json& read_exact(const Json& value, std::initializer_list<std::string_view> keys) { return exact_keys(value, keys); }
const Json& read_exact(const Json& value, const std::vector<std::string_view>& keys) { return exact_keys(value, keys); }

std::string read_text(const Json& value, std::size_t maximum, bool allow_empty) {
  if (!value.is_string()) throw ProtocolError();
  const auto& s = value.get_ref<const std::string&>();
  // Validity comes before the length, because the count is only meaningful for well-formed UTF-8.
  // The maximum is compared with that count and not with the number of bytes.
  if (!text::is_valid_utf8(s)) throw ProtocolError();
  const std::size_t length = text::utf8_length(s);
  if (length > maximum || (length == 0 && !allow_empty) || s.find('\0') != std::string::npos) throw ProtocolError();
  return s;
}

std::int64_t read_integer(const Json& value) {
  // is_number_integer is false for true and false and for every fraction.
  if (!value.is_number_integer()) throw ProtocolError();
  // The limit is compared while the value is still unsigned. Casting first could turn a number
  // above the signed 64-bit range negative and hide its real size.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(MAX_JSON_INTEGER)) throw ProtocolError();
    return static_cast<std::int64_t>(v);
  }
  const auto v = value.get<std::int64_t>();
  if (v < 0) throw ProtocolError();
  return v;
}

bool read_boolean(const Json& value) {
  if (!value.is_boolean()) throw ProtocolError();
  return value.get<bool>();
}

OffsetDateTime read_datetime(const Json& value) {
  const std::string s = read_text(value, 64);
  const auto parsed = OffsetDateTime::parse(s);
  if (!parsed) throw ProtocolError();
  return *parsed;
}

// JSON null is the one way to say "no time". An empty string still goes to read_datetime and is
// refused there.
std::optional<OffsetDateTime> read_optional_datetime(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_datetime(value);
}

std::string read_first_party_link(const Json& value) {
  std::string link = read_text(value, 2048);
  const auto split = split_url(link);
  // The test of split comes first because the others dereference it. A missing port and an
  // explicit 443 both pass, while 8443 is refused. The link is returned as received, not rebuilt
  // from its parts.
  if (!split || split->scheme != "https" || !split->has_authority || split->bracketed ||
      split->host != SERVICE_WEB_HOST || (split->port && *split->port != 443) || split->has_userinfo ||
      !split->fragment.empty()) {
    throw ProtocolError();
  }
  return link;
}

// The flag selects the exact key list: with true, "resets_at" must be present but may be null;
// with false, its presence is a fault. The figures are read one by one here, and how they fit
// together is not compared at this point.
QuotaSnapshot read_quota(const Json& value, bool resets_at_required) {
  if (resets_at_required) {
    read_exact(value, {"scope", "limit", "used", "remaining", "resets_at"});
  } else {
    read_exact(value, {"scope", "limit", "used", "remaining"});
  }
  const QuotaScope scope = domain::quota_scope_from_string(read_text(value.at("scope"), 32));
  const std::int64_t limit = read_integer(value.at("limit"));
  const std::int64_t used = read_integer(value.at("used"));
  const std::int64_t remaining = read_integer(value.at("remaining"));
  std::optional<OffsetDateTime> resets_at;
  if (value.contains("resets_at")) resets_at = read_optional_datetime(value.at("resets_at"));
  return QuotaSnapshot(scope, limit, used, remaining, resets_at);
}

QuotaSnapshot read_display_quota(const Json& value, bool resets_at_required) {
  QuotaSnapshot quota = read_quota(value, resets_at_required);
  if (quota.scope() != QuotaScope::SUBSCRIBER_DAILY) throw ProtocolError();
  return quota;
}

// The sign-in state fixes the scope: signed in requires ACCOUNT_LIFETIME, signed out requires NONE
// with limit, used and remaining all 0. A reset time is refused in both cases, so when the key is
// required its value has to be null.
QuotaSnapshot read_permanent_quota(const Json& value, bool resets_at_required, bool signed_in) {
  QuotaSnapshot quota = read_quota(value, resets_at_required);
  if (quota.scope() != QuotaScope::ACCOUNT_LIFETIME && quota.scope() != QuotaScope::NONE) throw ProtocolError();
  if (quota.resets_at()) throw ProtocolError();
  if (quota.scope() == QuotaScope::NONE && (quota.limit() != 0 || quota.used() != 0 || quota.remaining() != 0)) {
    throw ProtocolError();
  }
  if (signed_in && quota.scope() != QuotaScope::ACCOUNT_LIFETIME) throw ProtocolError();
  if (!signed_in && quota.scope() != QuotaScope::NONE) throw ProtocolError();
  return quota;
}

// Stands in where the older layout carries no permanent quota, whatever the sign-in state. It has
// the same shape that read_permanent_quota accepts for a signed-out answer.
QuotaSnapshot unavailable_permanent_quota() { return QuotaSnapshot(QuotaScope::NONE, 0, 0, 0, std::nullopt); }

}  // namespace detail

using namespace detail;

domain::LoginSession parse_login(const Json& value) {
  return guarded([&] {
    read_exact(value, {"session_token", "expires_at"});
    // The token text goes straight into its credential type, so no separately named copy of it
    // remains in this function.
    domain::SessionCredential credential(read_text(value.at("session_token"), 16384));
    const OffsetDateTime expires_at = read_datetime(value.at("expires_at"));
    return domain::LoginSession{.credential = std::move(credential), .expires_at = expires_at};
  });
}

void parse_logout(const Json& value) {
  guarded([&] {
    read_exact(value, {"revoked"});
    // A well-formed "revoked": false is refused just like a malformed answer, so a normal return
    // means the session was revoked.
    if (!read_boolean(value.at("revoked"))) throw ProtocolError();
    return 0;
  });
}

domain::AccountSnapshot parse_bootstrap(const Json& value, bool expected_authenticated) {
  return guarded([&] {
    const bool schema3 = is_schema_3(value);
    // The schema 3 layout has "display_quota" in place of "quota", and adds "permanent_quota" and
    // the account's "subject_id". The nested account object is checked here because its key list
    // depends on the layout too.
    if (schema3) {
      read_exact(value, {"schema_version", "server_time", "account", "entitlement", "display_quota", "permanent_quota", "links"});
      read_exact(value.at("account"), {"signed_in", "display_email", "subject_id"});
    } else {
      read_exact(value, {"server_time", "account", "entitlement", "quota", "links"});
      read_exact(value.at("account"), {"signed_in", "display_email"});
    }
    const Json& account = value.at("account");
    const Json& entitlement = read_exact(value.at("entitlement"), {"mode", "active", "expires_at"});
    const Json& links = read_exact(value.at("links"), {"user_center", "purchase", "renew"});

    const bool signed_in = read_boolean(account.at("signed_in"));
    // An answer for the other sign-in state is refused before any account data is taken from it.
    if (signed_in != expected_authenticated) throw ProtocolError();
    std::string subject_id;
    if (account.contains("subject_id")) subject_id = read_text(account.at("subject_id"), 32, true);
    // An empty identifier passes this loop, so the older layout and an account without one both
    // end with an empty subject_id. A non-empty one must consist of digits and belong to a
    // signed-in answer.
    for (char32_t c : text::to_utf32(subject_id)) {
      if (!text::is_unicode_digit(c)) throw ProtocolError();
    }
    if (!subject_id.empty() && !signed_in) throw ProtocolError();

    const OffsetDateTime server_time = read_datetime(value.at("server_time"));
    std::string display_email = read_text(account.at("display_email"), 320, true);
    const domain::EntitlementSnapshot entitlement_snapshot{
        .mode = domain::entitlement_mode_from_string(read_text(entitlement.at("mode"), 32)),
        .active = read_boolean(entitlement.at("active")),
        .expires_at = read_optional_datetime(entitlement.at("expires_at")),
    };
    const QuotaSnapshot quota = read_display_quota(value.at(schema3 ? "display_quota" : "quota"), true);
    const QuotaSnapshot permanent =
        schema3 ? read_permanent_quota(value.at("permanent_quota"), true, signed_in) : unavailable_permanent_quota();
    domain::FirstPartyLinks first_party{
        .user_center = read_first_party_link(links.at("user_center")),
        .purchase = read_first_party_link(links.at("purchase")),
        .renew = read_first_party_link(links.at("renew")),
    };
    return domain::AccountSnapshot{
        .server_time = server_time,
        .signed_in = signed_in,
        .display_email = std::move(display_email),
        .entitlement = entitlement_snapshot,
        .quota = quota,
        .permanent_quota = permanent,
        .links = std::move(first_party),
        .subject_id = std::move(subject_id),
    };
  });
}

}  // namespace velko::api
