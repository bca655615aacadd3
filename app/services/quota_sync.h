#pragma once

// Timing of the account re-read after a subscriber's daily quota resets. Every delay is
// reckoned from the server time of the account snapshot, never from the local clock, and
// comes out in whole milliseconds, ready for a single-shot Qt timer.

#include <cstdint>

#include "app/domain/datetime.h"

namespace velko::services {

inline constexpr double QUOTA_SYNC_STAGGER_MIN_SECONDS = 15.0;
inline constexpr double QUOTA_SYNC_STAGGER_MAX_SECONDS = 180.0;
inline constexpr std::int64_t QUOTA_SYNC_HEARTBEAT_WINDOW_SECONDS = 1200;
inline constexpr std::int64_t QUOTA_SYNC_HEARTBEAT_INTERVAL_MS = 300000;
inline constexpr int QUOTA_SYNC_MAX_ATTEMPTS = 3;

namespace detail {
// Below INT_MAX on purpose: Qt timers misbehave close to the 32-bit limit.
inline constexpr std::int64_t MAX_QT_TIMER_MS = 2147000000;
}  // namespace detail

// A stagger drawn uniformly from 15.0 to 180.0 s, so clients do not all ask at once.
double random_quota_sync_jitter_seconds();

// Milliseconds until the re-read is due: the reset (a past one counts as now) plus the
// stagger, rounded up, capped at the timer limit. Throws std::invalid_argument for a
// negative or non-finite stagger.
std::int64_t quota_sync_delay_ms(const OffsetDateTime& server_time, const OffsetDateTime& resets_at,
                                 double jitter_seconds);

// Milliseconds from the server time to the end of the retry window after the reset,
// rounded up, never negative, capped at the timer limit.
std::int64_t quota_sync_window_remaining_ms(const OffsetDateTime& server_time,
                                            const OffsetDateTime& resets_at);

}  // namespace velko::services
