/*
 * Turns server-side instants into timer delays. Both delay functions take the distance between two
 * instants in seconds, raise a negative one to zero, and pass it on to be rounded up and capped.
 * The random stagger is drawn apart and handed in by the caller, so a delay depends on its
 * arguments alone.
 */
#include "app/services/quota_sync.h"

#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace velko::services {
namespace {

// Instants are compared as such, whatever offsets the two times were written with.
double seconds_from(const OffsetDateTime& from, const OffsetDateTime& to) {
  // The tick count is in microseconds; the result is negative when `to` is earlier.
  return static_cast<double>((to - from).count()) / 1e6;
}

std::int64_t capped_ceil_ms(double seconds) {
  const double ms = std::ceil(seconds * 1000.0);
  // Written as a negation so that NaN also ends at the cap, and tested before the cast so that no
  // oversized value is converted.
  if (!(ms < static_cast<double>(detail::MAX_QT_TIMER_MS))) return detail::MAX_QT_TIMER_MS;
  return static_cast<std::int64_t>(ms);
}

}  // namespace

double random_quota_sync_jitter_seconds() {
  // The global generator is thread-safe; no cryptographic strength is needed for a stagger.
  const double unit = QRandomGenerator::global()->generateDouble();
  const double span = QUOTA_SYNC_STAGGER_MAX_SECONDS - QUOTA_SYNC_STAGGER_MIN_SECONDS;
  return std::clamp(QUOTA_SYNC_STAGGER_MIN_SECONDS + unit * span, QUOTA_SYNC_STAGGER_MIN_SECONDS,
                    QUOTA_SYNC_STAGGER_MAX_SECONDS);
}

std::int64_t quota_sync_delay_ms(const OffsetDateTime& server_time, const OffsetDateTime& resets_at,
                                 double jitter_seconds) {
  if (!std::isfinite(jitter_seconds) || jitter_seconds < 0.0) {
    throw std::invalid_argument("quota synchronization jitter must be non-negative");
  }
  // A reset 10 s ago with a 20 s stagger gives 20000 ms, not 10000.
  const double until_reset = std::max(0.0, seconds_from(server_time, resets_at));
  return capped_ceil_ms(until_reset + jitter_seconds);
}

std::int64_t quota_sync_window_remaining_ms(const OffsetDateTime& server_time,
                                            const OffsetDateTime& resets_at) {
  // At 100 s past the reset, 1100000 ms remain.
  const OffsetDateTime window_end =
      resets_at + std::chrono::seconds(QUOTA_SYNC_HEARTBEAT_WINDOW_SECONDS);
  return capped_ceil_ms(std::max(0.0, seconds_from(server_time, window_end)));
}

}  // namespace velko::services
