/*
 * Checks the timing of the quota refresh after a reset: how long to wait until it, how much of the
 * following window is left, and the random stagger that spreads the refreshes. Both times are
 * passed in, so the computations are tested without a clock. Results are whole milliseconds,
 * rounded up and kept between zero and a timer limit.
 */
#include "app/services/quota_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velko::services {
namespace {

using namespace std::chrono;

// 2026-12-19T00:00:00Z, written with the given offset.
OffsetDateTime base_plus(microseconds delta, seconds offset = seconds(0)) {
  // The delta moves the instant; the offset changes only how that instant is written.
  return OffsetDateTime(UtcTime(sys_days(year(2026) / 12 / 19)) + delta, offset);
}

struct DelayCase {
  std::string name;
  // Measured from the server's time; negative when the reset already lies in the past.
  microseconds reset_after_server;
  double jitter;
  std::int64_t expected_ms;
};

TEST(QuotaSyncDelay, ComputesMillisecondsFromServerTime) {
  // The wait is cut to zero before the stagger is added: a reset two hours ago with 15 s gives
  // 15000, not a negative sum. Thirty days are 2,592,000,000 ms, above the cap of 2,147,000,000,
  // which stays just below the largest 32-bit signed value. Rounding up turns 15000.1 ms into
  // 15001, so a timer never fires early.
  const std::vector<DelayCase> cases = {
      {"reset in 10 s plus 15 s stagger", seconds(10), 15.0, 25000},
      {"sub-millisecond wait rounds up", microseconds(400), 0.0, 1},
      {"reset now without stagger", microseconds(0), 0.0, 0},
      {"past reset counts as now", -hours(2), 15.0, 15000},
      {"30 days ahead is capped", hours(24 * 30), 0.0, 2147000000},
      {"30 days ahead capped whatever the stagger", hours(24 * 30), 180.0, 2147000000},
      {"fractional stagger rounds up", seconds(0), 15.0001, 15001},
  };
  const OffsetDateTime server = base_plus(microseconds(0));
  for (const auto& c : cases) {
    EXPECT_EQ(quota_sync_delay_ms(server, base_plus(c.reset_after_server), c.jitter), c.expected_ms)
        << c.name;
  }
}

TEST(QuotaSyncDelay, ComparesInstantsWhateverTheOffsets) {
  // 08:00+08:00 and 00:00+00:00 are one instant.
  const OffsetDateTime utc = base_plus(microseconds(0));
  const OffsetDateTime east = base_plus(microseconds(0), hours(8));
  EXPECT_EQ(quota_sync_delay_ms(utc, east, 0.0), 0);
  EXPECT_EQ(quota_sync_delay_ms(east, utc, 0.0), 0);
  // Equal instants leave the full window of 1200 s, whichever offsets they are written with.
  EXPECT_EQ(quota_sync_window_remaining_ms(east, utc), 1200000);
}

TEST(QuotaSyncDelay, RefusesBadStagger) {
  const OffsetDateTime t = base_plus(microseconds(0));
  // NaN needs its own case because every ordered comparison with it is false, so a plain test for
  // less than zero would let it pass.
  for (double bad : {-0.5, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    try {
      quota_sync_delay_ms(t, t, bad);
      ADD_FAILURE() << "accepted stagger " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "quota synchronization jitter must be non-negative");
    }
  }
}

TEST(QuotaSyncWindow, RemainingTimeOfTheWindowAfterTheReset) {
  struct Case {
    std::string name;
    microseconds server_after_reset;
    std::int64_t expected_ms;
  };
  // The result is 1200 s minus the time since the reset, so 100 s before it leaves 1300 s. At
  // 1199.9996 s only 0.4 ms remain, which rounds up to 1; from 1200 s on it stays at 0.
  const std::vector<Case> cases = {
      {"at the reset", microseconds(0), 1200000},
      {"100 s before the reset", -seconds(100), 1300000},
      {"window just over", seconds(1200), 0},
      {"long after", hours(5), 0},
      {"last sub-millisecond", microseconds(1199999600), 1},
      {"30 days before is capped", -hours(24 * 30), 2147000000},
  };
  const OffsetDateTime reset = base_plus(microseconds(0));
  for (const auto& c : cases) {
    EXPECT_EQ(quota_sync_window_remaining_ms(base_plus(c.server_after_reset), reset), c.expected_ms)
        << c.name;
  }
}

TEST(QuotaSyncJitter, StaysWithinTheStagger) {
  // Both start far outside the range, on the wrong side, so the first draw replaces them.
  double low = 1e9, high = -1e9;
  for (int i = 0; i < 5000; ++i) {
    const double j = random_quota_sync_jitter_seconds();
    ASSERT_GE(j, QUOTA_SYNC_STAGGER_MIN_SECONDS);
    ASSERT_LE(j, QUOTA_SYNC_STAGGER_MAX_SECONDS);
    low = std::min(low, j);
    high = std::max(high, j);
  }
  // Drawn across the range, not a constant.
  EXPECT_LT(low, 30.0);
  EXPECT_GT(high, 165.0);
}

TEST(QuotaSyncConstants, MatchTheRetryPolicy) {
  // The window is in seconds and the interval in milliseconds: 1200 s hold four intervals of 300
  // s.
  EXPECT_EQ(QUOTA_SYNC_HEARTBEAT_WINDOW_SECONDS, 1200);
  EXPECT_EQ(QUOTA_SYNC_HEARTBEAT_INTERVAL_MS, 300000);
  EXPECT_EQ(QUOTA_SYNC_MAX_ATTEMPTS, 3);
  EXPECT_EQ(detail::MAX_QT_TIMER_MS, 2147000000);
}

}  // namespace
}  // namespace velko::services
