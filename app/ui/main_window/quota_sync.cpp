// The re-read of a subscriber's account a little after each daily quota reset.

#include <QTimer>

#include <cmath>

#include "app/services/quota_sync.h"
#include "app/ui/main_window/internal.h"

namespace velko::ui {

using namespace main_window;

// Drops the old plan before any early return, so a snapshot that needs no sync leaves no timer
// running.
void MainWindow::_schedule_quota_sync(const domain::AccountSnapshot& snapshot) {
  _quota_sync_timer->stop();
  _quota_sync_due = false;
  _quota_sync_attempts = 0;
  _quota_sync_attempt_in_flight = false;
  _quota_sync_window_deadline = 0.0;
  _scheduled_quota_reset_at.reset();
  if (_is_demo) return;
  if (snapshot.quota.scope() != domain::QuotaScope::SUBSCRIBER_DAILY) return;
  const auto& resets_at = snapshot.quota.resets_at();
  // A reset already settled is not planned again, even if a later snapshot still names it.
  if (!resets_at || (_last_quota_sync_reset_at && *resets_at == *_last_quota_sync_reset_at)) return;
  const std::int64_t delay =
      services::quota_sync_delay_ms(snapshot.server_time, *resets_at, _quota_sync_jitter_seconds());
  const std::int64_t window = services::quota_sync_window_remaining_ms(snapshot.server_time, *resets_at);
  // The window comes from server times but is counted on the local clock in seconds: 90000 ms left
  // gives now + 90.0.
  _quota_sync_window_deadline = _quota_sync_clock() + static_cast<double>(window) / 1000.0;
  _scheduled_quota_reset_at = *resets_at;
  _quota_sync_timer->start(static_cast<int>(delay));
}

void MainWindow::_run_scheduled_quota_sync() {
  if (_is_demo) return;
  // No second account call is started; the flag records that this sync is still owed.
  if (_account_busy) {
    _quota_sync_due = true;
    return;
  }
  _quota_sync_due = false;
  _restore_account(true);
}

void MainWindow::_on_scheduled_quota_sync_error(std::exception_ptr error) {
  _quota_sync_attempt_in_flight = false;
  const domain::ClientError client_error = client_error_of(error);
  // Only an unstable network is worth a retry. Any other error, including one that is no
  // `ClientError`, settles this reset.
  if (client_error.code() != domain::ErrorCode::NETWORK_UNSTABLE) {
    _quota_sync_timer->stop();
    _quota_sync_due = false;
    if (_scheduled_quota_reset_at) _last_quota_sync_reset_at = _scheduled_quota_reset_at;
    _on_account_error(QStringLiteral("额度同步失败"), std::make_exception_ptr(client_error));
    return;
  }
  // Rounded down and held at zero: 1.2495 seconds left counts as 1249 ms, a passed deadline as 0.
  // A retry needs a full heartbeat interval inside the window.
  const double left_ms = std::floor((_quota_sync_window_deadline - _quota_sync_clock()) * 1000.0);
  const double window_remaining = std::max(0.0, left_ms);
  if (_quota_sync_attempts < services::QUOTA_SYNC_MAX_ATTEMPTS &&
      window_remaining >= static_cast<double>(services::QUOTA_SYNC_HEARTBEAT_INTERVAL_MS)) {
    _quota_sync_timer->start(static_cast<int>(services::QUOTA_SYNC_HEARTBEAT_INTERVAL_MS));
    _set_notice(QStringLiteral("额度正在后台同步，稍后将自动重试"), ROLE_MUTED);
  } else {
    _set_notice(QStringLiteral("额度同步暂未完成，将在下次云端操作时更新"), ROLE_MUTED);
  }
}

}  // namespace velko::ui
