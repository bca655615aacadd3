/*
 * Checks how the main window refreshes a daily quota around its reset, by feeding it account
 * snapshots and reading back the timer, the attempt count, the planned reset and the notice. The
 * clock and the stagger come from fixture fields, and the timer is restarted with no delay instead
 * of being waited for, so a plan hours long runs at once. What the scripted bootstrap call throws
 * or returns then decides between a retry, giving up and marking the reset as over.
 */
#include <QLabel>
#include <QTimer>

#include "ui/main_window/window_fixture.h"

namespace velko::ui::testing {
namespace {

// A subscriber snapshot at `server_time` whose daily quota resets at `reset`.
AccountSnapshot daily_snapshot(OffsetDateTime server_time, OffsetDateTime reset) {
  AccountSnapshot s = subscriber_snapshot();
  s.server_time = server_time;
  s.quota = QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 12, 88, reset);
  return s;
}

class QuotaSyncTest : public WindowTest {
 protected:
  MainWindow& clocked_window() {
    MainWindow::Options o = seams();
    // Both lambdas read the fixture's fields at call time, so a test can move `clock` after the
    // window is built and the window sees the new value.
    o.quota_sync_clock = [this] { return clock; };
    o.quota_sync_jitter_seconds = [this] { return jitter; };
    MainWindow& w = signed_in_window(std::move(o));
    return w;
  }
  // Lets the armed timer fire now, through its real connection, and waits for the attempt.
  void fire() {
    ASSERT_TRUE(window->_quota_sync_timer->isActive());
    // Restarting the same timer keeps the window's own timeout connection and drops only the
    // planned delay. The recorded interval becomes 0, so a test checks the plan before firing.
    window->_quota_sync_timer->start(0);
    fired();
    settle();
  }
  // Waits until the timer has gone off and the window's slot has run.
  void fired() {
    bool went_off = false;
    // Connecting after start(0) misses nothing, because a zero timer goes off only when the event
    // loop runs, and that happens in the wait below.
    const auto seen = QObject::connect(window->_quota_sync_timer, &QTimer::timeout, [&] { went_off = true; });
    const bool ok = wait_until([&] { return went_off; });
    // The lambda writes to a local variable, so it is disconnected before the ASSERT, which may
    // return early.
    QObject::disconnect(seen);
    ASSERT_TRUE(ok);
  }
  double clock = 1000.0;
  double jitter = 100.0;
  const OffsetDateTime evening = at(23, 0, 0, 1);
  const OffsetDateTime midnight = at(0, 0, 0, 2);
};

TEST_F(QuotaSyncTest, NetworkFailuresAreRetriedWithinTheWindowThenGivenUp) {
  MainWindow& w = clocked_window();
  w._on_account_snapshot(daily_snapshot(evening, midnight));
  EXPECT_TRUE(w._quota_sync_timer->isActive());
  EXPECT_TRUE(w._quota_sync_timer->isSingleShot());
  // The reset is 3600 s away and the stagger adds 100 s: 3700 s, or 3700000 ms.
  EXPECT_EQ(w._quota_sync_timer->interval(), 3700000);
  EXPECT_EQ(w.scheduled_quota_reset_at(), midnight);

  gateway->on_bootstrap = [](bool) -> AccountSnapshot { throw ClientError(ErrorCode::NETWORK_UNSTABLE); };
  // Later checks compare against this count, so bootstrap calls made while signing in do not
  // matter.
  const int before = gateway->count("bootstrap+token");
  w._set_notice("kept", "success");
  clock += 3700;
  gateway->gate = std::make_shared<EventFlag>();  // the attempt waits while the notice is read
  // Not fire(), which would also settle while the attempt is still held at the gate.
  window->_quota_sync_timer->start(0);
  fired();
  EXPECT_TRUE(w.account_busy());
  EXPECT_EQ(notice(), QStringLiteral("kept")) << "a scheduled restore shows no busy notice";
  gateway->gate->set();
  settle();
  EXPECT_EQ(gateway->count("bootstrap+token"), before + 1);
  EXPECT_EQ(w.quota_sync_attempts(), 1);
  EXPECT_EQ(notice(), QStringLiteral("额度正在后台同步，稍后将自动重试"));
  EXPECT_EQ(role(), QStringLiteral("muted"));
  // After a network failure the next try comes 300 s later. The clock is moved by the same 300 s
  // before each firing below, and the third failure ends the plan.
  EXPECT_EQ(w._quota_sync_timer->interval(), 300000);
  EXPECT_EQ(w.account().mode, models::AccountMode::SUBSCRIBER) << "the header stays";

  clock += 300;
  fire();
  EXPECT_EQ(w.quota_sync_attempts(), 2);
  EXPECT_EQ(notice(), QStringLiteral("额度正在后台同步，稍后将自动重试"));
  clock += 300;
  fire();
  EXPECT_EQ(w.quota_sync_attempts(), 3);
  EXPECT_EQ(notice(), QStringLiteral("额度同步暂未完成，将在下次云端操作时更新"));
  EXPECT_FALSE(w._quota_sync_timer->isActive());
  EXPECT_EQ(gateway->count("bootstrap+token"), before + 3);
  EXPECT_FALSE(w.last_quota_sync_reset_at().has_value()) << "not marked over: a later snapshot plans it anew";
  w._on_account_snapshot(daily_snapshot(evening, midnight));
  EXPECT_TRUE(w._quota_sync_timer->isActive());
  EXPECT_EQ(w.quota_sync_attempts(), 0);
}

TEST_F(QuotaSyncTest, TooLittleWindowLeftEndsAtTheFirstNetworkFailure) {
  MainWindow& w = clocked_window();
  // Taken 1300 s after the reset: the stagger alone, and a window of 0.
  w._on_account_snapshot(daily_snapshot(midnight + std::chrono::seconds(1300), midnight));
  // With the reset already past, nothing is left to wait for but the 100 s stagger.
  EXPECT_EQ(w._quota_sync_timer->interval(), 100000);
  gateway->on_bootstrap = [](bool) -> AccountSnapshot { throw ClientError(ErrorCode::NETWORK_UNSTABLE); };
  fire();
  EXPECT_EQ(notice(), QStringLiteral("额度同步暂未完成，将在下次云端操作时更新"));
  EXPECT_FALSE(w._quota_sync_timer->isActive());
}

TEST_F(QuotaSyncTest, OtherFailuresEndTheResetAndAnAnswerMarksItOver) {
  MainWindow& w = clocked_window();
  w._on_account_snapshot(daily_snapshot(evening, midnight));
  // Unlike a network failure, this one gets no retry: the reset is recorded as over, which is why
  // the same snapshot arms nothing further down.
  gateway->on_bootstrap = [](bool) -> AccountSnapshot { throw std::runtime_error("not a client error"); };
  fire();
  EXPECT_EQ(notice(), QStringLiteral("Velko AI 云端暂时繁忙，请稍后重试"));
  EXPECT_EQ(role(), QStringLiteral("error"));
  EXPECT_EQ(w.last_quota_sync_reset_at(), midnight);
  EXPECT_EQ(w.account().mode, models::AccountMode::SUBSCRIBER) << "state unchanged for this title";
  w._on_account_snapshot(daily_snapshot(evening, midnight));
  EXPECT_FALSE(w._quota_sync_timer->isActive()) << "the same reset is not planned again";

  // The next reset is planned; its answer reporting the same reset ends the plan.
  const OffsetDateTime next = midnight + std::chrono::hours(24);
  w._on_account_snapshot(daily_snapshot(midnight + std::chrono::hours(1), next));
  // From 01:00 to the next midnight is 23 h, or 82800 s; with the stagger that makes 82900 s.
  EXPECT_EQ(w._quota_sync_timer->interval(), (23 * 3600 + 100) * 1000);
  gateway->on_bootstrap = [&](bool) { return daily_snapshot(next + std::chrono::minutes(2), next); };
  fire();
  EXPECT_EQ(w.last_quota_sync_reset_at(), next);
  EXPECT_FALSE(w._quota_sync_timer->isActive());
  EXPECT_EQ(notice(), QStringLiteral("就绪，等待添加素材"));
}

TEST_F(QuotaSyncTest, PlansAreDroppedByAnyOtherSnapshotAndCappedAtTheTimerLimit) {
  MainWindow& w = clocked_window();
  w._on_account_snapshot(daily_snapshot(evening, midnight));
  EXPECT_TRUE(w._quota_sync_timer->isActive());
  w._on_account_snapshot(anonymous_snapshot());
  EXPECT_FALSE(w._quota_sync_timer->isActive());
  EXPECT_FALSE(w.scheduled_quota_reset_at().has_value());
  AccountSnapshot no_reset = subscriber_snapshot();
  no_reset.quota = QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 0, 100);
  // Plans again first, so that the snapshot without a reset time has something to drop.
  w._on_account_snapshot(daily_snapshot(evening, midnight));
  w._on_account_snapshot(no_reset);
  EXPECT_FALSE(w._quota_sync_timer->isActive());
  w._on_account_snapshot(daily_snapshot(evening, evening + std::chrono::hours(24 * 30)));
  // Thirty days and the stagger come to 2592100000 ms, more than the int interval of a QTimer can
  // hold (2147483647), so the delay is cut to the cap.
  EXPECT_EQ(w._quota_sync_timer->interval(), 2147000000);
}

TEST_F(QuotaSyncTest, AnAttemptDueDuringAnotherCallWaitsForItsEnd) {
  MainWindow& w = clocked_window();
  w._on_account_snapshot(daily_snapshot(evening, midnight));
  gateway->gate = std::make_shared<EventFlag>();
  gateway->on_bootstrap = [](bool) -> AccountSnapshot { throw ClientError(ErrorCode::NETWORK_UNSTABLE); };
  w._restore_account();
  ASSERT_TRUE(w.account_busy());
  // The timer goes off while the restore holds the account busy. The attempt is only noted as due
  // and is not counted until the restore ends.
  w._quota_sync_timer->start(0);
  ASSERT_TRUE(wait_until([&] { return w.quota_sync_due(); }));
  EXPECT_EQ(w.quota_sync_attempts(), 0);
  gateway->gate->set();
  ASSERT_TRUE(wait_until([&] { return w.quota_sync_attempts() == 1; }));
  settle();
  EXPECT_FALSE(w.quota_sync_due());
  EXPECT_EQ(notice(), QStringLiteral("额度正在后台同步，稍后将自动重试"));
}

TEST_F(QuotaSyncTest, DemoModePlansNothing) {
  MainWindow& w = demo_window();
  w._on_account_snapshot(daily_snapshot(evening, midnight));
  EXPECT_FALSE(w._quota_sync_timer->isActive());
  // Even a direct call, past the timer, must start no account call in demo mode.
  w._run_scheduled_quota_sync();
  EXPECT_FALSE(w.account_busy());
}

}  // namespace
}  // namespace velko::ui::testing
