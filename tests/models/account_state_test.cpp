/*
 * Pins down the account state as a plain value: its mode names, the ready-made states, the rule
 * that allows a preview, and copying and comparing. The named factories fill in the texts and
 * quotas, and the tests read these back through the fields, quota_text() and repr(). Clamping of
 * negative numbers belongs to the subscriber() factory; a state built field by field keeps what it
 * is given. The preview decision is then checked over a table that varies the mode and both kinds
 * of quota.
 */
#include "app/models/account_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/domain/service_host.h"

namespace velko::models {
namespace {

using domain::EntitlementMode;

TEST(AccountMode, StringsAndRefusals) {
  const std::vector<std::pair<AccountMode, std::string>> rows = {{AccountMode::SIGNED_OUT, "signed_out"},
                                                                  {AccountMode::SUBSCRIBER, "subscriber"},
                                                                  {AccountMode::FREE, "free"},
                                                                  {AccountMode::EXHAUSTED, "exhausted"},
                                                                  {AccountMode::CLOUD_ERROR, "cloud_error"}};
  // Also keeps the index below within both lists; a mode added to one of them alone stops the test
  // here.
  ASSERT_EQ(ALL_ACCOUNT_MODES.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(ALL_ACCOUNT_MODES[i], rows[i].first);
    EXPECT_EQ(to_string(rows[i].first), rows[i].second);
    EXPECT_EQ(account_mode_from_string(rows[i].second), rows[i].first);
  }
  // Names must match exactly: another case, a hyphen for the underscore and an empty string are
  // refused with an exception, not mapped to a default mode.
  for (const char* bad : {"Signed_out", "signed-out", "", "CLOUD_ERROR"}) {
    EXPECT_THROW(account_mode_from_string(bad), std::invalid_argument) << bad;
  }
}

TEST(AccountState, NamedStates) {
  const AccountState sub = AccountState::subscriber();
  EXPECT_EQ(sub.mode, AccountMode::SUBSCRIBER);
  EXPECT_EQ(sub.entitlement_mode, EntitlementMode::SUBSCRIBER);
  EXPECT_EQ(sub.email, demo_email());
  EXPECT_EQ(sub.remaining, 88);
  EXPECT_EQ(sub.limit, 100);
  EXPECT_EQ(sub.permanent_remaining, 50);
  EXPECT_EQ(sub.expires_text, "订阅有效 · 31天0小时");
  EXPECT_EQ(sub.badge_text, "订阅已激活");
  EXPECT_EQ(sub.service_text, "Velko AI 云端服务正常");
  EXPECT_EQ(sub.quota_text(), "88 / 100");
  EXPECT_TRUE(sub.is_authorized_preview());
  EXPECT_EQ(sub.repr(),
            "AccountState(mode='subscriber', entitlement_mode='subscriber', remaining=88, limit=100, "
            "permanent_remaining=50)");

  // The arguments are remaining, limit and permanent remaining; each negative one becomes 0. With
  // both quotas at 0 the preview is refused although the mode is still a subscriber's.
  const AccountState clamped = AccountState::subscriber(-5, -1, -3);
  EXPECT_EQ(clamped.remaining, 0);
  EXPECT_EQ(clamped.limit, 0);
  EXPECT_EQ(clamped.permanent_remaining, 0);
  EXPECT_FALSE(clamped.is_authorized_preview());

  const AccountState out = AccountState::signed_out();
  EXPECT_EQ(out.mode, AccountMode::SIGNED_OUT);
  EXPECT_EQ(out.entitlement_mode, EntitlementMode::NONE);
  EXPECT_EQ(out.email, "");
  EXPECT_EQ(out.badge_text, "未登录");
  EXPECT_EQ(out.service_text, "登录后可同步订阅权益");
  EXPECT_EQ(out.expires_text, "");
  EXPECT_EQ(out.quota_text(), "0 / 0");
  // No value at all differs from 0: repr() shows it as None, while the exhausted state below holds
  // a real 0.
  EXPECT_FALSE(out.permanent_remaining.has_value());
  EXPECT_FALSE(out.is_authorized_preview());
  EXPECT_EQ(out.repr(),
            "AccountState(mode='signed_out', entitlement_mode='none', remaining=0, limit=0, permanent_remaining=None)");

  const AccountState exhausted = AccountState::subscriber_exhausted();
  EXPECT_EQ(exhausted.mode, AccountMode::EXHAUSTED);
  EXPECT_EQ(exhausted.entitlement_mode, EntitlementMode::SUBSCRIBER);
  EXPECT_EQ(exhausted.email, demo_email());
  EXPECT_EQ(exhausted.remaining, 0);
  EXPECT_EQ(exhausted.limit, 100);
  EXPECT_EQ(exhausted.permanent_remaining, 0);
  EXPECT_EQ(exhausted.expires_text, "订阅有效 · 31天0小时");
  EXPECT_EQ(exhausted.badge_text, "今日额度已用完");
  EXPECT_EQ(exhausted.service_text, "Velko AI 云端服务正常");
  EXPECT_EQ(exhausted.quota_text(), "0 / 100");
  EXPECT_FALSE(exhausted.is_authorized_preview());
  EXPECT_EQ(AccountState::subscriber_exhausted(-4).limit, -4);  // its own limit is the argument as given

  const AccountState cloud = AccountState::cloud_error();
  EXPECT_EQ(cloud.mode, AccountMode::CLOUD_ERROR);
  EXPECT_EQ(cloud.entitlement_mode, EntitlementMode::NONE);
  EXPECT_EQ(cloud.email, demo_email());
  EXPECT_EQ(cloud.badge_text, "云端连接异常");
  EXPECT_EQ(cloud.service_text, "Velko AI 云端暂时繁忙");
  EXPECT_FALSE(cloud.permanent_remaining.has_value());
  // Test failures print states through this path, so it must show the same kind of text as repr()
  // and keep the email out of logs.
  const std::string text = testing::PrintToString(cloud);
  EXPECT_NE(text.find("permanent_remaining=None)"), std::string::npos);
  EXPECT_EQ(text.find(demo_email()), std::string::npos);
  EXPECT_EQ(text.find('@'), std::string::npos);
}

TEST(AccountState, DemoEmailIsOnTheServiceHost) {
  const std::string suffix = "@" + std::string(SERVICE_WEB_HOST);
  // Strictly longer, so something stands before the @; it also keeps the unsigned subtraction
  // below from wrapping around.
  ASSERT_GT(demo_email().size(), suffix.size());
  EXPECT_EQ(demo_email().substr(demo_email().size() - suffix.size()), suffix);
}

// For a subscriber either quota above 0 is enough. For FREE only the permanent one counts: 5
// remaining with none permanent is refused, 0 remaining with 3 permanent is allowed. The other
// modes refuse even with 5 of both.
TEST(AccountState, AuthorisationTable) {
  struct Case {
    AccountMode mode;
    std::int64_t remaining;
    std::optional<std::int64_t> permanent;
    bool authorised;
  };
  const std::vector<Case> cases = {
      {AccountMode::SUBSCRIBER, 1, std::nullopt, true},
      {AccountMode::SUBSCRIBER, 0, std::nullopt, false},
      {AccountMode::SUBSCRIBER, 0, 5, true},
      {AccountMode::SUBSCRIBER, 0, 0, false},
      {AccountMode::FREE, 5, std::nullopt, false},
      {AccountMode::FREE, 5, 0, false},
      {AccountMode::FREE, 0, 3, true},
      {AccountMode::EXHAUSTED, 5, 5, false},
      {AccountMode::CLOUD_ERROR, 5, 5, false},
      {AccountMode::SIGNED_OUT, 5, 5, false},
      {AccountMode::FREE, 0, -1, false},
  };
  for (const auto& c : cases) {
    // The entitlement stays FREE in every row, the subscriber ones included, so the outcome is
    // shown to follow the mode and the two quotas.
    const AccountState state{.mode = c.mode, .entitlement_mode = EntitlementMode::FREE, .remaining = c.remaining,
                             .permanent_remaining = c.permanent};
    EXPECT_EQ(state.is_authorized_preview(), c.authorised)
        << to_string(c.mode) << " " << c.remaining << " " << (c.permanent ? std::to_string(*c.permanent) : "None");
  }
}

TEST(AccountState, DirectStateAndCopyWithChanges) {
  const AccountState direct{.mode = AccountMode::FREE, .entitlement_mode = EntitlementMode::FREE, .remaining = -2,
                            .limit = 10};
  // Nothing is clamped on this way in, and the text shows the negative number as it is.
  EXPECT_EQ(direct.quota_text(), "-2 / 10");
  // This text was not given above, so it comes from the field's default.
  EXPECT_EQ(direct.service_text, "Velko AI 云端服务正常");

  AccountState changed = AccountState::subscriber();
  changed.remaining = 12;
  // One differing field is enough to make two states unequal, and the copy leaves what
  // subscriber() returns untouched.
  EXPECT_NE(changed, AccountState::subscriber());
  EXPECT_EQ(changed.email, AccountState::subscriber().email);
  EXPECT_EQ(AccountState::subscriber(), AccountState::subscriber());
}

}  // namespace
}  // namespace velko::models
