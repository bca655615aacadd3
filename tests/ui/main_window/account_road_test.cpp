/*
 * Tests how the main window restores a sign-in, turns snapshots, failures and quota updates into
 * its account display, and retries a failed restore. The fixture supplies the window, a fake
 * gateway and the task service. Account calls run on pool threads and their results return through
 * the event queue, so a test starts something, pumps events with settle or wait_until and then
 * reads the window. Setting the gateway's gate or its hooks decides when and how a call ends. The
 * hooks run on pool threads, so counters shared with them are atomic.
 */
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/quota_cards.h"
#include "ui/main_window/window_fixture.h"

namespace velko::ui::testing {
namespace {

using models::AccountMode;
using models::AccountState;
using domain::EntitlementMode;

using AccountRoadTest = WindowTest;

// Without a code the failure is a plain runtime_error, which takes the window down its path for
// errors that are not a ClientError.
std::exception_ptr failure(std::optional<ErrorCode> code) {
  if (code) return std::make_exception_ptr(ClientError(*code));
  return std::make_exception_ptr(std::runtime_error("unexpected"));
}

// The used count is derived from the total of 100, so the three numbers agree: daily(7) is 100 in
// total, 93 used and 7 left. lifetime() does the same with a total of 50.
QuotaSnapshot daily(std::int64_t remaining) {
  return QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 100 - remaining, remaining);
}
QuotaSnapshot lifetime(std::int64_t remaining) {
  return QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 50 - remaining, remaining);
}

// Counts the events of one type that a widget receives.
class EventCount : public QObject {
 public:
  // The filter sees events sent after this point, so the counter is created once the window has
  // reached its starting state.
  EventCount(QWidget* widget, QEvent::Type type) : _type(type) { widget->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == _type) ++count;
    // Returning false lets the event go on to the widget, so counting does not change its
    // behaviour.
    return false;
  }

 private:
  QEvent::Type _type;
};

TEST_F(AccountRoadTest, RestoreRunsOnThePoolOneCallAtATimeAndShowsTheSubscriber) {
  MainWindow& w = open_window();
  session_signed_in();
  // The gate is set before the event queue runs, so the restore is held inside the gateway.
  // Otherwise the call might be over before the busy state below could be checked.
  gateway->gate = std::make_shared<EventFlag>();
  const int before = gateway->count("bootstrap+token");
  QCoreApplication::processEvents();
  ASSERT_TRUE(wait_until([&] { return gateway->count("bootstrap+token") > before; }));
  EXPECT_TRUE(w.account_busy());
  EXPECT_EQ(notice(), QStringLiteral("正在验证 Velko AI 使用权益"));
  EXPECT_EQ(role(), QStringLiteral("muted"));
  for (QPushButton* b : {w.header->identity_frame, w.header->account_button, w.header->subscription_button,
                         w.header->logout_button, w.material_input->primary_button}) {
    EXPECT_FALSE(b->isEnabled());
  }
  // Both ways of asking for a restore are tried while one is held. They are dropped, not queued:
  // the count stays at one above the start here, and no extra call may follow from them.
  w._restore_account();
  emit task_service->session_invalidated();
  QCoreApplication::processEvents();
  EXPECT_EQ(gateway->count("bootstrap+token"), before + 1) << "a restore asked for meanwhile is dropped";
  // The latest gateway call was made on another thread than this one, so a slow service does not
  // block the window.
  EXPECT_NE(gateway->threads().back(), std::this_thread::get_id());

  gateway->gate->set();
  settle();
  EXPECT_FALSE(w.account_busy());
  EXPECT_EQ(w.account().mode, AccountMode::SUBSCRIBER);
  EXPECT_EQ(w.account().expires_text, "订阅有效 · 31天0小时");
  EXPECT_EQ(w.account().badge_text, "订阅已激活");
  EXPECT_EQ(w.account().permanent_remaining, 50);
  EXPECT_EQ(w.header->badge_label->text(), QStringLiteral("订阅已激活"));
  EXPECT_EQ(notice(), QStringLiteral("就绪，等待添加素材"));
  EXPECT_TRUE(w.material_input->primary_button->isEnabled());
  EXPECT_TRUE(w.header->logout_button->isEnabled());
  EXPECT_EQ(w.quota_cards->remaining_card->value_label->text(), QStringLiteral("88"));
  // The links arrive with a successful restore; after a failed one the window has none.
  ASSERT_TRUE(w.links().has_value());
  EXPECT_EQ(w.links()->renew, "https://velko.example/renew");
  EXPECT_EQ(task_service->recovery_owner(), domain::RecoveryOwner::user("subject-1"));

  // An expired sign-in reported by the task service restores again.
  const int calls = static_cast<int>(gateway->calls().size());
  emit task_service->session_invalidated();
  settle();
  EXPECT_GT(static_cast<int>(gateway->calls().size()), calls);
}

TEST_F(AccountRoadTest, RecoverySubjectFollowsTheSnapshot) {
  struct Case {
    const char* name;
    AccountSnapshot snapshot;
    bool user_owned;
  };
  AccountSnapshot no_identity = subscriber_snapshot();
  // A subject id made of blanks counts as missing. With the e-mail empty as well, nothing
  // identifies the user and the recovery data belongs to the machine, although the account is
  // signed in.
  no_identity.subject_id = "  ";
  no_identity.display_email = "";
  AccountSnapshot email_only = subscriber_snapshot();
  email_only.subject_id = "";
  email_only.quota = QuotaSnapshot();
  const Case cases[] = {
      {"subject id", subscriber_snapshot(), true},
      {"e-mail only, no quota", email_only, true},
      {"signed in without identity", no_identity, false},
      {"anonymous", anonymous_snapshot(), false},
  };
  MainWindow& w = open_window();
  // Lets the start-up restore finish first, since its result would otherwise set the owner again
  // in the middle of the table.
  settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one window, so the owner has to follow in both directions: user for the first
    // two snapshots, then back to machine.
    w._on_account_snapshot(c.snapshot);
    EXPECT_EQ(task_service->recovery_owner().kind(), c.user_owned ? "user" : "machine");
  }
}

TEST_F(AccountRoadTest, RestoreFailuresShowTheirCodeInTheHeaderAndOnTheNoticeLine) {
  struct Case {
    std::optional<ErrorCode> code;
    AccountMode mode;
    const char* badge;
    const char* notice;
  };
  const Case cases[] = {
      {ErrorCode::NETWORK_UNSTABLE, AccountMode::CLOUD_ERROR, "云端连接异常", "网络连接不稳定，正在智能重试"},
      {ErrorCode::ACCOUNT_DISABLED, AccountMode::CLOUD_ERROR, "账号暂不可用", "当前账号暂不可用，请联系 Velko 支持"},
      {ErrorCode::PROTOCOL_ERROR, AccountMode::CLOUD_ERROR, "安全校验异常", "安全通信校验失败，请稍后重试"},
      {ErrorCode::AUTH_REQUIRED, AccountMode::SIGNED_OUT, "未登录", "登录状态已失效，请重新登录"},
      {std::nullopt, AccountMode::CLOUD_ERROR, "云端连接异常", "Velko AI 云端暂时繁忙，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    // The hook is in place before the window opens, because the start-up restore is the call that
    // has to fail. The code is copied into it, as it runs on a pool thread.
    gateway->on_bootstrap = [code = c.code](bool) -> AccountSnapshot {
      if (code) throw ClientError(*code);
      throw std::runtime_error("boom");
    };
    MainWindow& w = open_window();
    settle();
    EXPECT_EQ(w.account().mode, c.mode);
    EXPECT_EQ(w.header->badge_label->text(), QString::fromUtf8(c.badge));
    EXPECT_EQ(notice(), QString::fromUtf8(c.notice));
    EXPECT_EQ(role(), QStringLiteral("error"));
    EXPECT_FALSE(w.material_input->primary_button->isEnabled());
    EXPECT_FALSE(w.links().has_value());
    EXPECT_TRUE(warnings.empty()) << "only a sign-in failure shows a box";
    // Closes this row's window so the next one starts from a new window with its own start-up
    // restore.
    window.reset();
  }
}

TEST_F(AccountRoadTest, FailureHandlingByCallAndCode) {
  enum class Expect { SIGNED_OUT, CLOUD_BY_CODE, CLOUD_BUSY, UNCHANGED };
  const QString titles[] = {"权益验证失败", "退出失败", "登录失败", "网页登录同步失败", "额度同步失败"};
  // Runs parallel to the titles: what becomes of the account when the code does not decide by
  // itself. A failed restore or sign-out turns to the busy cloud state, while the other three
  // calls leave the account as it was. A new title needs an entry at the same position.
  const Expect other[] = {Expect::CLOUD_BUSY, Expect::CLOUD_BUSY, Expect::UNCHANGED, Expect::UNCHANGED,
                          Expect::UNCHANGED};
  struct CodeCase {
    std::optional<ErrorCode> code;
    bool by_code;
  };
  const CodeCase codes[] = {{ErrorCode::AUTH_REQUIRED, true},
                            {ErrorCode::ACCOUNT_DISABLED, true},
                            {ErrorCode::PROTOCOL_ERROR, true},
                            {ErrorCode::NETWORK_UNSTABLE, false},
                            {std::nullopt, false}};
  MainWindow& w = signed_in_window();
  const AccountState signed_in = w.account();
  for (std::size_t t = 0; t < std::size(titles); ++t) {
    for (const CodeCase& c : codes) {
      SCOPED_TRACE(titles[t].toStdString() + " " + (c.code ? std::string(domain::to_string(*c.code)) : "other"));
      // Puts the signed-in state back before each of the 25 combinations, so that "unchanged" is
      // measured against the same account and not against the result of the previous failure.
      w._apply_account(signed_in);
      warnings.clear();
      w._on_account_error(titles[t], failure(c.code));
      const AccountState& now = w.account();
      // The call gives the starting expectation and a decisive code overrides it. A failed sign-in
      // with NETWORK_UNSTABLE leaves the account unchanged, the same call with PROTOCOL_ERROR puts
      // it into the cloud error state, and AUTH_REQUIRED signs out whichever call failed.
      Expect expect = other[t];
      if (c.code == ErrorCode::AUTH_REQUIRED) expect = Expect::SIGNED_OUT;
      if (c.code == ErrorCode::ACCOUNT_DISABLED || c.code == ErrorCode::PROTOCOL_ERROR) expect = Expect::CLOUD_BY_CODE;
      switch (expect) {
        case Expect::SIGNED_OUT:
          EXPECT_EQ(now, AccountState::signed_out());
          break;
        case Expect::CLOUD_BY_CODE:
          EXPECT_EQ(now.mode, AccountMode::CLOUD_ERROR);
          EXPECT_EQ(now.badge_text, c.code == ErrorCode::ACCOUNT_DISABLED ? "账号暂不可用" : "安全校验异常");
          EXPECT_EQ(now.service_text, domain::user_message(*c.code));
          // A state chosen by code keeps the daily figure and drops the permanent one. The busy
          // state below sets the daily figure to 0 instead and keeps the e-mail.
          EXPECT_EQ(now.remaining, signed_in.remaining);
          EXPECT_FALSE(now.permanent_remaining.has_value());
          break;
        case Expect::CLOUD_BUSY:
          EXPECT_EQ(now.mode, AccountMode::CLOUD_ERROR);
          EXPECT_EQ(now.badge_text, "云端连接异常");
          EXPECT_EQ(now.service_text, "Velko AI 云端暂时繁忙");
          EXPECT_EQ(now.remaining, 0);
          EXPECT_EQ(now.email, signed_in.email);
          break;
        case Expect::UNCHANGED:
          EXPECT_EQ(now, signed_in);
          break;
      }
      // A failure without a code borrows the message of ANALYSIS_BUSY, so the notice line still
      // has a text to show.
      const ErrorCode shown = c.code.value_or(ErrorCode::ANALYSIS_BUSY);
      EXPECT_EQ(notice(), QString::fromUtf8(domain::user_message(shown).data()));
      EXPECT_EQ(role(), QStringLiteral("error"));
      // The button is disabled even where the account itself stays unchanged, so the failure
      // blocks new work in each combination.
      EXPECT_FALSE(w.material_input->primary_button->isEnabled());
      EXPECT_EQ(warnings.size(), titles[t] == u"登录失败" ? 1u : 0u);
    }
  }
}

TEST_F(AccountRoadTest, SnapshotMapping) {
  auto subscriber = [](std::int64_t daily, std::int64_t permanent, std::chrono::seconds left) {
    AccountSnapshot s = subscriber_snapshot(daily);
    s.permanent_quota = QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 50 - permanent, permanent);
    // The expiry is set relative to the snapshot's server time, so the expected texts do not
    // depend on the clock of the machine that runs the test.
    s.entitlement.expires_at = s.server_time + left;
    return s;
  };
  using namespace std::chrono;
  struct Case {
    const char* name;
    AccountSnapshot snapshot;
    AccountMode mode;
    EntitlementMode entitlement;
    const char* badge;
    const char* expiry;
  };
  AccountSnapshot inactive = subscriber(10, 5, hours(1));
  // The daily quota still has 10 left, but an inactive subscription does not count it: the
  // permanent quota alone decides between FREE with 5 left and EXHAUSTED with 0.
  inactive.entitlement.active = false;
  AccountSnapshot inactive_empty = subscriber(10, 0, hours(1));
  inactive_empty.entitlement.active = false;
  const Case cases[] = {
      {"anonymous", anonymous_snapshot(), AccountMode::EXHAUSTED, EntitlementMode::NONE, "", ""},
      {"daily left", subscriber(88, 50, hours(24 * 31) + minutes(20)), AccountMode::SUBSCRIBER,
       EntitlementMode::SUBSCRIBER, "订阅已激活", "订阅有效 · 31天0小时"},
      {"daily used up, permanent left", subscriber(0, 5, minutes(90) + seconds(59)), AccountMode::SUBSCRIBER,
       EntitlementMode::SUBSCRIBER, "订阅已激活", "订阅有效 · 1小时30分钟"},
      {"all used up", subscriber(0, 0, minutes(1440)), AccountMode::EXHAUSTED, EntitlementMode::SUBSCRIBER,
       "今日额度已用完", "订阅有效 · 1天0小时"},
      {"a minute short of a day", subscriber(3, 0, minutes(1439)), AccountMode::SUBSCRIBER,
       EntitlementMode::SUBSCRIBER, "订阅已激活", "订阅有效 · 23小时59分钟"},
      {"expired", subscriber(3, 0, -hours(2)), AccountMode::SUBSCRIBER, EntitlementMode::SUBSCRIBER, "订阅已激活",
       "订阅有效 · 0小时0分钟"},
      {"inactive subscription on permanent quota", inactive, AccountMode::FREE, EntitlementMode::FREE, "", ""},
      {"inactive subscription without permanent quota", inactive_empty, AccountMode::EXHAUSTED,
       EntitlementMode::FREE, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From one day upwards the text gives days and hours, below that hours and minutes, and
    // smaller parts are dropped. 1440 minutes read as 1 day 0 hours, 1439 as 23 hours 59 minutes,
    // and 90 minutes 59 seconds as 1 hour 30 minutes. Two hours past the expiry gives 0 hours 0
    // minutes, not a negative time, and an entitlement still marked active keeps its mode.
    const AccountState s = MainWindow::_account_state_from_snapshot(c.snapshot);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.entitlement_mode, c.entitlement);
    EXPECT_EQ(s.badge_text, c.badge);
    EXPECT_EQ(s.expires_text, c.expiry);
    EXPECT_EQ(s.service_text, "Velko AI 云端服务正常");
    EXPECT_EQ(s.email, c.snapshot.signed_in ? c.snapshot.display_email : "");
    // Being signed in decides whether the permanent count is present, not its value: a signed-in
    // account with nothing left has a count of 0, an anonymous one has none.
    EXPECT_EQ(s.permanent_remaining.has_value(), c.snapshot.signed_in);
  }
}

TEST_F(AccountRoadTest, QuotaUpdatesChangeTheCountsAndTheModeAsTheRulesSay) {
  MainWindow& w = signed_in_window();
  const QuotaSnapshot lifetime_empty(QuotaScope::ACCOUNT_LIFETIME, 50, 50, 0);
  const QuotaSnapshot lifetime_some(QuotaScope::ACCOUNT_LIFETIME, 50, 45, 5);
  auto daily = [](std::int64_t remaining) { return QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 100 - remaining, remaining); };

  // EXHAUSTED needs both quotas at 0. This update takes the way through the signal and the event
  // queue, which also proves the connection; the later ones call the handler directly.
  emit task_service->quota_updated({.quota = daily(0), .display_quota = daily(0), .permanent_quota = lifetime_empty});
  QCoreApplication::processEvents();
  EXPECT_EQ(w.account().mode, AccountMode::EXHAUSTED);
  EXPECT_EQ(w.account().remaining, 0);
  EXPECT_EQ(notice(), QStringLiteral("今日 AI 分析额度已用完"));
  EXPECT_EQ(role(), QStringLiteral("warning"));
  EXPECT_FALSE(w.material_input->primary_button->isEnabled());

  // The permanent quota is still 0, so the 7 daily units alone lift the exhausted state. The mode
  // to return to comes from the entitlement kept in the account.
  w._on_quota_updated({.quota = daily(7), .display_quota = daily(7), .permanent_quota = lifetime_empty});
  EXPECT_EQ(w.account().mode, AccountMode::SUBSCRIBER) << "back to the entitlement's mode";
  EXPECT_EQ(w.account().remaining, 7);
  EXPECT_EQ(w.quota_cards->remaining_card->value_label->text(), QStringLiteral("7"));
  EXPECT_EQ(notice(), QStringLiteral("就绪，等待添加素材"));

  // A display quota of another scope changes the permanent count only.
  w._on_quota_updated({.quota = QuotaSnapshot(), .display_quota = QuotaSnapshot(), .permanent_quota = lifetime_some});
  // The 7 comes from the update before: an empty display quota is no daily reading, so it must not
  // be taken for 0 left.
  EXPECT_EQ(w.account().remaining, 7);
  EXPECT_EQ(w.account().permanent_remaining, 5);
  // A permanent quota of another scope clears it.
  w._on_quota_updated({.quota = daily(7), .display_quota = daily(7), .permanent_quota = QuotaSnapshot()});
  EXPECT_FALSE(w.account().permanent_remaining.has_value());

  // A cloud-error header keeps its mode while capacity is left.
  w._on_account_error("退出失败", failure(ErrorCode::ACCOUNT_DISABLED));
  w._on_quota_updated({.quota = daily(7), .display_quota = daily(7), .permanent_quota = lifetime_some});
  // New capacity lifts EXHAUSTED but not a cloud error, although 7 daily and 5 permanent units are
  // left.
  EXPECT_EQ(w.account().mode, AccountMode::CLOUD_ERROR);
}

// Analyses end in bursts, and their quota updates wait in the event queue back to back: the
// window applies every one of them, in order, and shows the result once.
TEST_F(AccountRoadTest, QuotaUpdatesWaitingTogetherAreAppliedInOrderAndShownOnce) {
  MainWindow& w = signed_in_window();
  // A tooltip change on the quota frame stands for one refresh of the header. Eleven steps from 80
  // down to 70 and three more make 14 updates, which together may cause a single refresh.
  EventCount header_updates(w.header->quota_frame, QEvent::ToolTipChange);
  std::vector<domain::QuotaSummary> burst;
  for (std::int64_t left = 80; left >= 70; --left) {
    burst.push_back({.quota = daily(left), .display_quota = daily(left), .permanent_quota = lifetime(50)});
  }
  // Exhausted for a moment, then back on the subscription; the last changes the permanent
  // quota only, so the daily figure is the one of the update before it.
  burst.push_back({.quota = daily(0), .display_quota = daily(0), .permanent_quota = lifetime(0)});
  // This takes the account out of the exhausted state that the update before it caused. Skipping
  // or swapping updates would leave another mode or another daily figure at the end.
  burst.push_back({.quota = daily(5), .display_quota = daily(5), .permanent_quota = lifetime(0)});
  burst.push_back({.quota = QuotaSnapshot(), .display_quota = QuotaSnapshot(), .permanent_quota = lifetime(9)});
  // Emitted from a worker while the GUI thread does nothing: all of them are queued first.
  std::thread worker([&] {
    for (const domain::QuotaSummary& summary : burst) emit task_service->quota_updated(summary);
  });
  // The join comes before the first event is processed, so the whole burst is waiting in the
  // queue. Handled as they came in, the updates could be shown in several portions.
  worker.join();
  // No other update in the burst carries a permanent count of 9, so this text shows that the last
  // one has reached the header.
  ASSERT_TRUE(wait_until([&] { return w.header->permanent_quota_value->full_text() == QStringLiteral("9"); }));
  EXPECT_EQ(header_updates.count, 1);
  EXPECT_EQ(w.account().mode, AccountMode::SUBSCRIBER);
  // The 5 is from the update before the last, since the last one has no daily quota to offer.
  EXPECT_EQ(w.account().remaining, 5);
  EXPECT_EQ(w.account().permanent_remaining, 9);
  EXPECT_EQ(w.header->quota_remaining_label->text(), QStringLiteral("5"));
  EXPECT_EQ(w.quota_cards->remaining_card->value_label->text(), QStringLiteral("5"));
  EXPECT_EQ(notice(), QStringLiteral("就绪，等待添加素材"));
  EXPECT_EQ(role(), QStringLiteral("muted"));
  EXPECT_TRUE(w.material_input->primary_button->isEnabled());
}

// A quota update taken in but not yet shown is shown before anything else writes the notice
// line or the account, so what comes after it still has the last word, as when each update
// was shown on its arrival.
TEST_F(AccountRoadTest, AQuotaUpdateNotYetShownComesBeforeWhatFollowsIt) {
  MainWindow& w = signed_in_window();
  // Takes the update into the account but leaves the widgets for later, which opens the gap that
  // this test is about.
  w._receive_quota_update({.quota = daily(0), .display_quota = daily(0), .permanent_quota = lifetime(0)});
  EXPECT_EQ(w.account().mode, AccountMode::EXHAUSTED) << "the account itself changes at once";
  // Writing a notice first shows the pending update and then sets its own text. In the opposite
  // order the quota notice would cover the newer one.
  w._set_notice("后来的提示", "warning");
  EXPECT_EQ(w.header->quota_remaining_label->text(), QStringLiteral("0"));
  EXPECT_FALSE(w.material_input->primary_button->isEnabled());
  // One more turn gives a leftover refresh the chance to run; the later notice must survive it.
  w._run_turn();
  EXPECT_EQ(notice(), QStringLiteral("后来的提示"));

  // A failure of the account road after an update: the failure's state and notice stay, the
  // metrics keep the update's figure (a failure refreshes none).
  w._receive_quota_update({.quota = daily(7), .display_quota = daily(7), .permanent_quota = lifetime(0)});
  w._on_account_error("权益验证失败", failure(ErrorCode::NETWORK_UNSTABLE));
  EXPECT_EQ(w.account().mode, AccountMode::CLOUD_ERROR);
  // The card and the header differ on purpose: the card keeps the 7 shown just before the failure,
  // while the header shows the 0 of the cloud error state.
  EXPECT_EQ(w.quota_cards->remaining_card->value_label->text(), QStringLiteral("7"));
  EXPECT_EQ(w.header->quota_remaining_label->text(), QStringLiteral("0"));
  const QString failed = notice();
  EXPECT_EQ(failed, QString::fromStdString(std::string(domain::user_message(ErrorCode::NETWORK_UNSTABLE))));
  w._run_turn();
  EXPECT_EQ(notice(), failed);
  EXPECT_FALSE(w.material_input->primary_button->isEnabled());
}

// --- a restore that failed for a passing reason is tried again ------------------------------

const QString NETWORK_NOTICE = QStringLiteral("网络连接不稳定，正在智能重试");

TEST(RestoreRetryDelay, StartsAtFiveSecondsAndDoublesToTwoMinutesWithinATenthEitherWay) {
  using main_window::restore_retry_delay_ms;
  // The wait is 5000 ms doubled for each retry: retry 4 gives 80000, and retry 5 would give 160000
  // and is held at 120000.
  const std::int64_t expected[] = {5000, 10000, 20000, 40000, 80000, 120000, 120000};
  for (int retry = 0; retry < static_cast<int>(std::size(expected)); ++retry) {
    SCOPED_TRACE(retry);
    EXPECT_EQ(restore_retry_delay_ms(retry, 0.0), expected[retry]);
    // The jitter moves the wait by a tenth at most: 4500 to 5500 ms for retry 0. It is applied
    // after the limit, so the longest waits lie between 108000 and 132000 ms.
    EXPECT_EQ(restore_retry_delay_ms(retry, -1.0), expected[retry] * 9 / 10);
    EXPECT_EQ(restore_retry_delay_ms(retry, 1.0), expected[retry] * 11 / 10);
  }
  EXPECT_EQ(restore_retry_delay_ms(100000, 0.0), 120000) << "no overflow however long the network stays away";
  // A jitter outside -1 to 1 is cut to the nearer end, so 7 acts like 1 and gives 5500. One that
  // is not a number counts as 0, so it cannot spoil the delay.
  EXPECT_EQ(restore_retry_delay_ms(0, 7.0), 5500);
  EXPECT_EQ(restore_retry_delay_ms(0, std::nan("")), 5000);
  for (int i = 0; i < 1000; ++i) {
    const double jitter = main_window::random_restore_retry_jitter();
    ASSERT_GE(jitter, -1.0);
    ASSERT_LE(jitter, 1.0);
  }
}

// The retries' waits come from the test: `first` for the first, `later` for the others.
MainWindow::Options with_retry_delays(MainWindow::Options o, std::vector<int>& asked, std::chrono::milliseconds first,
                                      std::chrono::milliseconds later) {
  // The vector is held by reference and records the retry numbers, counted from 0. It must still
  // exist whenever the window plans a retry; the two waits are copied.
  o.restore_retry_delay = [&asked, first, later](int retry) {
    asked.push_back(retry);
    return retry == 0 ? first : later;
  };
  return o;
}

TEST_F(AccountRoadTest, ARestoreThatFailsForTheNetworkIsRetriedQuietlyUntilItAnswers) {
  std::vector<int> asked;
  MainWindow& w = open_window(with_retry_delays(seams(), asked, 1ms, 1ms));
  session_signed_in();
  const int before = gateway->count("bootstrap+token");
  // The flags and the counter are shared with the hook, which runs on a pool thread and is kept by
  // the gateway, so copies of the pointers keep them alive there.
  auto second_entered = std::make_shared<EventFlag>();
  auto second_may_answer = std::make_shared<EventFlag>();
  auto bootstraps = std::make_shared<std::atomic<int>>(0);
  gateway->on_bootstrap = [=](bool with_credential) -> AccountSnapshot {
    // Call 1 is the start-up restore and call 2 the first retry, which reports that it has begun
    // and then waits to be released. Both fail, and call 3 answers. The 15 second limit keeps the
    // pool thread from hanging if the test stops early.
    const int n = ++*bootstraps;
    if (n == 2) {
      second_entered->set();
      second_may_answer->wait_for(15s);
    }
    if (n <= 2) throw ClientError(ErrorCode::NETWORK_UNSTABLE);
    return with_credential ? subscriber_snapshot() : anonymous_snapshot();
  };
  QCoreApplication::processEvents();

  // The first retry runs while the failure's notice stays: no busy notice of its own.
  ASSERT_TRUE(wait_until([&] { return second_entered->is_set(); }));
  // The window is busy again but still shows the state and the notice of the first failure, so a
  // user sees no flicker between retries.
  EXPECT_TRUE(w.account_busy());
  EXPECT_EQ(w.account().mode, AccountMode::CLOUD_ERROR);
  EXPECT_EQ(notice(), NETWORK_NOTICE);
  second_may_answer->set();

  ASSERT_TRUE(wait_until([&] { return w.account().mode == AccountMode::SUBSCRIBER && !w.account_busy(); }));
  // Three restores in all: the one at start-up and two retries. The recorded numbers 0 and 1 show
  // that one wait was asked for after each failure, and the success sets the retry count back to
  // 0.
  EXPECT_EQ(gateway->count("bootstrap+token"), before + 3);
  EXPECT_EQ(asked, (std::vector<int>{0, 1}));
  EXPECT_EQ(w.restore_retries(), 0);
  EXPECT_FALSE(w._restore_retry_timer->isActive());
  EXPECT_EQ(w.header->badge_label->text(), QStringLiteral("订阅已激活"));
  EXPECT_EQ(notice(), QStringLiteral("就绪，等待添加素材"));
  EXPECT_TRUE(w.material_input->primary_button->isEnabled());
}

TEST_F(AccountRoadTest, ABusyCloudIsRetriedLikeTheNetworkAndAFailureThatIsNotPassingEndsTheRetries) {
  struct Case {
    const char* name;
    ErrorCode first;
    ErrorCode then;
  };
  const Case cases[] = {
      {"network, then signed out", ErrorCode::NETWORK_UNSTABLE, ErrorCode::AUTH_REQUIRED},
      {"busy, then signed out", ErrorCode::ANALYSIS_BUSY, ErrorCode::AUTH_REQUIRED},
      {"network, then a protocol error", ErrorCode::NETWORK_UNSTABLE, ErrorCode::PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first wait is 1 ms, so the retry comes at once; the hour for later waits keeps a wrongly
    // planned one from firing unnoticed.
    std::vector<int> asked;
    // A retry planned after the second failure would wait an hour: it shows as a running timer.
    MainWindow& w = open_window(with_retry_delays(seams(), asked, 1ms, 1h));
    session_signed_in();
    auto bootstraps = std::make_shared<std::atomic<int>>(0);
    // Every bootstrap of the retry fails, the anonymous one after a refused sign-in included.
    gateway->on_bootstrap = [=](bool) -> AccountSnapshot {
      // The counter is raised before the comparison, so the start-up restore gets the passing
      // failure and what follows gets the final one.
      throw ClientError(++*bootstraps == 1 ? c.first : c.then);
    };
    QCoreApplication::processEvents();
    // The number of bootstraps alone would be too early a sign, as a refused sign-in is followed
    // by an anonymous attempt. The window must also be idle with no call left.
    ASSERT_TRUE(wait_until([&] { return bootstraps->load() >= 2 && !w.account_busy() && w.async_call_count() == 0; }));
    // One entry means that the second failure did not even ask for a delay, so the retries ended
    // there and were not merely put off.
    EXPECT_EQ(asked, std::vector<int>{0});
    EXPECT_FALSE(w._restore_retry_timer->isActive());
    EXPECT_EQ(w.restore_retries(), 0);
    EXPECT_EQ(notice(), QString::fromUtf8(domain::user_message(c.then).data()));
    if (c.then == ErrorCode::AUTH_REQUIRED) EXPECT_EQ(w.account(), AccountState::signed_out());
    window.reset();
    // Replaced after the window that used it is gone. The next row starts with new counts, no
    // hooks and no gate.
    gateway = std::make_shared<FakeServiceGateway>();
  }
}

TEST_F(AccountRoadTest, ASignInOrSignOutEndsTheRetries) {
  enum class Act { SIGN_IN, SIGN_OUT };
  struct Case {
    const char* name;
    Act act;
    bool while_the_retry_runs;
  };
  const Case cases[] = {
      {"sign-in while the retry waits", Act::SIGN_IN, false},
      {"sign-out while the retry waits", Act::SIGN_OUT, false},
      {"sign-in while the retry runs", Act::SIGN_IN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> asked;
    // With waits of an hour the timer does not fire by itself during the test, so the moment of
    // the retry is in the test's hands.
    MainWindow& w = open_window(with_retry_delays(seams(), asked, 1h, 1h));
    session_signed_in();
    // The sign-in and the sign-out fail too: what they leave plans no retry either.
    gateway->on_bootstrap = [](bool) -> AccountSnapshot { throw ClientError(ErrorCode::NETWORK_UNSTABLE); };
    gateway->on_logout = [] { throw ClientError(ErrorCode::NETWORK_UNSTABLE); };
    settle();
    ASSERT_TRUE(w._restore_retry_timer->isActive());
    const int restores = gateway->count("bootstrap+token");
    if (c.while_the_retry_runs) {
      gateway->gate = std::make_shared<EventFlag>();
      // Restarting the timer with 0 makes the retry due on the next turn of the event loop. The
      // gate was set just before, so the retry is held while the sign-in is requested.
      w._restore_retry_timer->start(0);
      ASSERT_TRUE(wait_until([&] { return gateway->count("bootstrap+token") == restores + 1; }));
      ASSERT_TRUE(w.account_busy());
    }
    login_answer = std::make_pair(QStringLiteral("user@velko.example"), QStringLiteral("pw"));
    const std::string op = c.act == Act::SIGN_IN ? "login" : "logout";
    const int asked_for = gateway->count(op);
    if (c.act == Act::SIGN_IN) {
      w._show_account();
    } else {
      w._confirm_logout();
    }
    // Checked before any call has ended: the request itself cancels the wait, whatever becomes of
    // the sign-in or sign-out later.
    EXPECT_FALSE(w._restore_retry_timer->isActive());
    if (gateway->gate) gateway->gate->set();
    settle();
    EXPECT_FALSE(w._restore_retry_timer->isActive()) << "the failed retry plans no other";
    EXPECT_FALSE(w.restore_retry_due());
    EXPECT_EQ(w.restore_retries(), 0);
    // In the third row the sign-in was requested while the retry was still running, and it is
    // carried out exactly once: neither lost because the window was busy nor sent twice.
    EXPECT_EQ(gateway->count(op), asked_for + 1);
    window.reset();
    gateway = std::make_shared<FakeServiceGateway>();
  }
}

TEST_F(AccountRoadTest, ARetryFallingDueWhileAnotherAccountCallRunsWaitsForItsEnd) {
  std::vector<int> asked;
  MainWindow& w = open_window(with_retry_delays(seams(), asked, 1h, 1h));
  session_signed_in();
  const int before = gateway->count("bootstrap+token");
  auto bootstraps = std::make_shared<std::atomic<int>>(0);
  // The start-up restore and the other call fail for the network; the retry answers.
  gateway->on_bootstrap = [=](bool) -> AccountSnapshot {
    if (++*bootstraps <= 2) throw ClientError(ErrorCode::NETWORK_UNSTABLE);
    return subscriber_snapshot();
  };
  settle();
  ASSERT_TRUE(w._restore_retry_timer->isActive());

  // Another account call, held: the scheduled quota re-read.
  gateway->gate = std::make_shared<EventFlag>();
  // Fails like the start-up restore once the gate opens, as the hook refuses the first two
  // bootstraps.
  w._restore_account(true);
  ASSERT_TRUE(wait_until([&] { return gateway->count("bootstrap+token") == before + 2; }));
  w._restore_retry_timer->start(0);
  // The timer has fired, but the window is busy, so the retry is noted as due instead of being
  // started or forgotten.
  ASSERT_TRUE(wait_until([&] { return w.restore_retry_due(); }));
  EXPECT_EQ(gateway->count("bootstrap+token"), before + 2) << "no second call beside the running one";

  gateway->gate->set();
  ASSERT_TRUE(wait_until([&] { return w.account().mode == AccountMode::SUBSCRIBER && !w.account_busy(); }));
  // The third bootstrap is the noted retry. It starts when the held call ends, although that call
  // failed as well, and does not wait another hour.
  EXPECT_EQ(gateway->count("bootstrap+token"), before + 3);
  EXPECT_FALSE(w.restore_retry_due());
  EXPECT_FALSE(w._restore_retry_timer->isActive());
}

TEST_F(AccountRoadTest, TheNetworkComingBackRunsAWaitingRetryAtOnceAndNothingElse) {
  std::vector<int> asked;
  MainWindow& w = open_window(with_retry_delays(seams(), asked, 1h, 1h));
  session_signed_in();
  auto bootstraps = std::make_shared<std::atomic<int>>(0);
  gateway->on_bootstrap = [=](bool) -> AccountSnapshot {
    if (++*bootstraps == 1) throw ClientError(ErrorCode::NETWORK_UNSTABLE);
    return subscriber_snapshot();
  };
  settle();
  ASSERT_TRUE(w._restore_retry_timer->isActive()) << "the retry waits an hour";
  // Taken after the failed start-up restore, so the checks below count just what the returning
  // network causes.
  const int restores = gateway->count("bootstrap+token");

  w.network_online();
  ASSERT_TRUE(wait_until([&] { return w.account().mode == AccountMode::SUBSCRIBER && !w.account_busy(); }));
  EXPECT_EQ(gateway->count("bootstrap+token"), restores + 1);
  // The early run uses up the waiting retry; a timer left active would start a second restore an
  // hour later.
  EXPECT_FALSE(w._restore_retry_timer->isActive());

  // With no retry waiting, the network coming back asks the service nothing.
  w.network_online();
  settle();
  EXPECT_EQ(gateway->count("bootstrap+token"), restores + 1);
  // No call is left running either, so the unchanged count is not simply a request that has yet to
  // reach the gateway.
  EXPECT_EQ(w.async_call_count(), 0u);
}

}  // namespace
}  // namespace velko::ui::testing
