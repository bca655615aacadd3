/*
 * Checks the account value types by building them from literals and comparing their accessors,
 * equality and text forms with fixed expectations. Enum lists are walked by index, so the order of
 * values is pinned along with their spellings. Quota validation is driven by a table whose rows
 * name the exact exception text, which tells apart which check refused a value. The snapshot tests
 * start from one filled sample, then look for its personal values in the printed text to prove
 * that they stay out of it.
 */
#include "app/domain/account.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velko::domain {
namespace {

// Turns a construction attempt into comparable text, so accepted and refused rows can share one
// table. Only std::invalid_argument is translated; an exception of another type escapes and fails
// the test instead of passing as a refusal.
std::string outcome(const std::function<void()>& build) {
  try {
    build();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

TEST(AccountEnums, RoundTripAndRefusals) {
  const std::vector<std::pair<EntitlementMode, std::string>> modes = {
      {EntitlementMode::SUBSCRIBER, "subscriber"}, {EntitlementMode::FREE, "free"}, {EntitlementMode::NONE, "none"}};
  // The size check must be fatal, because the loop below uses one index for both sequences and
  // would read past a shorter list.
  ASSERT_EQ(ALL_ENTITLEMENT_MODES.size(), modes.size());
  for (std::size_t i = 0; i < modes.size(); ++i) {
    EXPECT_EQ(ALL_ENTITLEMENT_MODES[i], modes[i].first);
    EXPECT_EQ(to_string(modes[i].first), modes[i].second);
    EXPECT_EQ(entitlement_mode_from_string(modes[i].second), modes[i].first);
  }
  const std::vector<std::pair<QuotaScope, std::string>> scopes = {{QuotaScope::SUBSCRIBER_DAILY, "subscriber_daily"},
                                                                   {QuotaScope::ACCOUNT_LIFETIME, "account_lifetime"},
                                                                   {QuotaScope::NONE, "none"}};
  ASSERT_EQ(ALL_QUOTA_SCOPES.size(), scopes.size());
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    EXPECT_EQ(ALL_QUOTA_SCOPES[i], scopes[i].first);
    EXPECT_EQ(to_string(scopes[i].first), scopes[i].second);
    EXPECT_EQ(quota_scope_from_string(scopes[i].second), scopes[i].first);
  }
  // Reading is exact: case is not folded, surrounding spaces are not trimmed, and empty text is
  // refused rather than mapped to NONE.
  for (const char* bad : {"Subscriber", "SUBSCRIBER", " free", "", "None"}) {
    EXPECT_THROW(entitlement_mode_from_string(bad), std::invalid_argument) << bad;
  }
  for (const char* bad : {"Subscriber_daily", "daily", "none ", ""}) {
    EXPECT_THROW(quota_scope_from_string(bad), std::invalid_argument) << bad;
  }
}

TEST(QuotaSnapshot, ValidationTable) {
  const std::string negative = "quota values cannot be negative";
  const std::string capacity = "remaining quota exceeds the available capacity";
  struct Case {
    std::int64_t limit, used, remaining;
    std::string expected;
  };
  // Remaining may lie below limit minus used but not above it, and that capacity bottoms out at
  // zero. With limit 10 and used 3 the capacity is 7, so 5 and 7 pass while 8 is refused. With
  // used 12 the difference is -2, yet a remaining of 0 still passes and 1 does not.
  const std::vector<Case> cases = {
      {10, 12, 0, "accepted"},  // used may pass the limit
      {10, 12, 1, capacity},
      {10, 3, 7, "accepted"},
      {10, 3, 5, "accepted"},
      {10, 3, 8, capacity},
      {0, 0, 0, "accepted"},
      {-1, 0, 0, negative},
      {0, -1, 0, negative},
      {10, 0, -1, negative},    // a negative remaining is the negative text, not the capacity one
      {-5, -5, -5, negative},
      {INT64_MAX, 0, INT64_MAX, "accepted"},
  };
  for (const auto& c : cases) {
    // The reference capture is fine here because outcome runs the lambda before returning. The
    // streamed counts identify the failing row, which the expected text alone could not.
    EXPECT_EQ(outcome([&] { QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, c.limit, c.used, c.remaining); }), c.expected)
        << c.limit << "/" << c.used << "/" << c.remaining;
  }
  // Scope and reset time are never compared with the counts.
  EXPECT_NO_THROW(QuotaSnapshot(QuotaScope::NONE, 5, 0, 5, OffsetDateTime::from_fields(2025, 3, 2)));
  // A daily scope without a reset time is valid, so readers of resets_at must be ready for it to
  // be absent.
  EXPECT_NO_THROW(QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 5, 0, 5));
}

TEST(QuotaSnapshot, FieldsAndEquality) {
  const auto resets = *OffsetDateTime::parse("2025-03-02T00:00:00+08:00");
  const QuotaSnapshot q(QuotaScope::SUBSCRIBER_DAILY, 100, 12, 88, resets);
  EXPECT_EQ(q.scope(), QuotaScope::SUBSCRIBER_DAILY);
  EXPECT_EQ(q.limit(), 100);
  EXPECT_EQ(q.used(), 12);
  EXPECT_EQ(q.remaining(), 88);
  EXPECT_EQ(q.resets_at(), resets);
  // The same instant written in UTC is the same quota.
  EXPECT_EQ(q, QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 12, 88, *OffsetDateTime::parse("2025-03-01T16:00:00Z")));
  // A missing reset time differs from a present one even when the scope and all three counts
  // agree.
  EXPECT_NE(q, QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 12, 88));
  EXPECT_EQ(QuotaSnapshot(), QuotaSnapshot(QuotaScope::NONE, 0, 0, 0));
  // The text keeps the +08:00 offset the value was read with, although equality above ignores how
  // the instant was written.
  EXPECT_EQ(q.repr(),
            "QuotaSnapshot(scope='subscriber_daily', limit=100, used=12, remaining=88, "
            "resets_at=2025-03-02T00:00:00+08:00)");
}

// Fills the snapshot with recognisable values so that a leak into the text form can be found by
// searching. Designated initializers have to follow the declaration order of the members, so new
// ones must be added in that position.
AccountSnapshot sample_snapshot() {
  return AccountSnapshot{
      .server_time = *OffsetDateTime::parse("2025-03-01T08:15:30Z"),
      .signed_in = true,
      .display_email = "user@example.com",
      .entitlement = {.mode = EntitlementMode::SUBSCRIBER, .active = true,
                      .expires_at = OffsetDateTime::parse("2025-04-01T00:00:00+08:00")},
      .quota = QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 12, 88,
                             OffsetDateTime::parse("2025-03-02T00:00:00+08:00")),
      .permanent_quota = QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 0, 50),
      .links = {.user_center = "https://velko.example/user",
                .purchase = "https://velko.example/pricing?from=client",
                .renew = "https://velko.example/user/renew"},
      .subject_id = "10086",
  };
}

TEST(AccountSnapshot, TextFormShowsOnlyTheFixedSelection) {
  const AccountSnapshot s = sample_snapshot();
  const std::string text = s.repr();
  EXPECT_EQ(text,
            "AccountSnapshot(signed_in=True, entitlement_mode='subscriber', quota_scope='subscriber_daily', "
            "permanent_quota_scope='account_lifetime')");
  // These fragments come from the email, subject id, links, dates and quota counts of the sample,
  // so a hit means one of those fields got printed.
  for (const char* hidden : {"user@example.com", "10086", "velko.example", "2025", "88", "100"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  // Test failure messages print values the same way, so this keeps the hidden fields out of test
  // logs too.
  EXPECT_EQ(testing::PrintToString(s), text);

  AccountSnapshot signed_out = s;
  // Three of the four printed fields change while quota stays as it was. The text therefore still
  // says subscriber_daily for a signed-out account: it reports the stored fields and does not
  // reconcile them.
  signed_out.signed_in = false;
  signed_out.entitlement.mode = EntitlementMode::NONE;
  signed_out.permanent_quota = QuotaSnapshot();
  EXPECT_EQ(signed_out.repr(),
            "AccountSnapshot(signed_in=False, entitlement_mode='none', quota_scope='subscriber_daily', "
            "permanent_quota_scope='none')");
  EXPECT_NE(signed_out, s);
}

TEST(AccountSnapshot, SubjectIdDefaultsToEmpty) {
  // Only the time and the sign-in flag are given; the remaining members must have defaults that
  // amount to no identity and no quota.
  const AccountSnapshot s{.server_time = OffsetDateTime::now(), .signed_in = false};
  EXPECT_EQ(s.subject_id, "");
  EXPECT_EQ(s.quota.scope(), QuotaScope::NONE);
}

TEST(AccountRecords, LinksAndSessionStayRedacted) {
  // The two records differ in all three links, so equal text forms show that nothing of the
  // contents comes through.
  const FirstPartyLinks a{.user_center = "https://velko.example/a", .purchase = "p", .renew = "r"};
  const FirstPartyLinks b{.user_center = "https://velko.example/b", .purchase = "q", .renew = "s"};
  EXPECT_EQ(a.repr(), "FirstPartyLinks(<redacted>)");
  EXPECT_EQ(a.repr(), b.repr());
  EXPECT_EQ(testing::PrintToString(a), "FirstPartyLinks(<redacted>)");

  const LoginSession session{.credential = SessionCredential("st_9f8e7d6c"),
                             .expires_at = *OffsetDateTime::parse("2025-03-31T08:15:30Z")};
  EXPECT_EQ(session.repr(), "LoginSession(credential=SessionCredential(<redacted>), expires_at=2025-03-31T08:15:30+00:00)");
  EXPECT_EQ(testing::PrintToString(session).find("st_9f8e7d6c"), std::string::npos);

  // Setting one quota leaves the other two at their defaults, which print as full zero quotas with
  // scope none rather than being omitted.
  const QuotaSummary summary{.quota = QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 1, 0, 1)};
  EXPECT_EQ(summary.repr(),
            "QuotaSummary(quota=QuotaSnapshot(scope='subscriber_daily', limit=1, used=0, remaining=1, resets_at=None), "
            "display_quota=QuotaSnapshot(scope='none', limit=0, used=0, remaining=0, resets_at=None), "
            "permanent_quota=QuotaSnapshot(scope='none', limit=0, used=0, remaining=0, resets_at=None))");
  EXPECT_EQ(EntitlementSnapshot{}.repr(), "EntitlementSnapshot(mode='none', active=False, expires_at=None)");
}

}  // namespace
}  // namespace velko::domain
