// The account road: account calls in the background, one at a time, and what their snapshots,
// the quota updates and their failures show.

#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>

#include "app/domain/text.h"
#include "app/runtime/composition.h"
#include "app/services/session_service.h"
#include "app/services/task_service.h"
#include "app/ui/async_call.h"
#include "app/ui/main_window/internal.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/material_input.h"

namespace velko::ui {

using domain::EntitlementMode;
using domain::ErrorCode;
using domain::QuotaScope;
using models::AccountMode;
using models::AccountState;
using namespace main_window;

namespace main_window {

// Doubles the first delay once per earlier retry, caps it, then spreads it. Retry 0 keeps the
// first delay, retry 1 waits twice and retry 3 eight times as long, while that is below the cap.
// The loop ends once the cap is reached, so a high count cannot overflow. The jitter comes after
// the cap, so a positive one can take the result somewhat above it.
std::int64_t restore_retry_delay_ms(int retry, double jitter) {
  std::int64_t base = RESTORE_RETRY_FIRST_DELAY_MS;
  for (int i = 0; i < retry && base < RESTORE_RETRY_MAX_DELAY_MS; ++i) base *= 2;
  base = std::min(base, RESTORE_RETRY_MAX_DELAY_MS);
  // NaN would slip through the clamp's comparisons and leave llround without a meaningful result,
  // so a non-finite jitter counts as no spread.
  const double spread = std::isfinite(jitter) ? std::clamp(jitter, -1.0, 1.0) : 0.0;
  return std::llround(static_cast<double>(base) * (1.0 + RESTORE_RETRY_JITTER * spread));
}

// generateDouble() lies in [0, 1), so this gives [-1, 1): 0.25 becomes -0.5.
double random_restore_retry_jitter() { return QRandomGenerator::global()->generateDouble() * 2.0 - 1.0; }

}  // namespace main_window

void MainWindow::_restore_account(bool scheduled) { _start_restore(scheduled, scheduled); }

// Does nothing while another account call runs, so a caller that must not lose its request checks
// _account_busy first, as _run_restore_retry does. The two flags are separate: scheduled chooses
// the failure handler, quiet only drops the progress notice. A retry is quiet but not scheduled,
// so its failure can plan the next retry.
void MainWindow::_start_restore(bool scheduled, bool quiet) {
  if (_is_demo || _account_busy) return;
  if (scheduled) {
    ++_quota_sync_attempts;
    _quota_sync_attempt_in_flight = true;
  }
  _set_account_busy(true, quiet ? QString() : QStringLiteral("正在验证 Velko AI 使用权益"));
  // The background function holds its own shared_ptr and never touches the window, so the session
  // object lives until the call is over.
  std::shared_ptr<services::SessionService> session = services->session_service;
  // Taken before the call starts: _stop_restore_retries raises the counter, and a failure that
  // comes back with an older value plans no retry.
  const std::uint64_t generation = _restore_generation;
  _run_account_call([session]() -> std::any { return session->restore(); },
                    [this](const std::any& value) { _on_account_snapshot(std::any_cast<domain::AccountSnapshot>(value)); },
                    scheduled ? QStringLiteral("额度同步失败") : QStringLiteral("权益验证失败"),
                    scheduled ? FailureHandler([this](std::exception_ptr e) { _on_scheduled_quota_sync_error(e); })
                              : FailureHandler([this, generation](std::exception_ptr e) {
                                  _on_restore_error(generation, e);
                                }));
}

// Shows the failure first, then decides whether to try again. _restore_retries keeps counting
// across failures in a row, which is what makes the waits grow; _stop_restore_retries sets it back
// to zero.
void MainWindow::_on_restore_error(std::uint64_t generation, std::exception_ptr error) {
  _on_account_error(QStringLiteral("权益验证失败"), error);
  // The notice promises a retry for these; a sign-in or sign-out since then has the last word.
  if (!client_error_of(error).retryable() || generation != _restore_generation || _services_closed) {
    _stop_restore_retries();
    return;
  }
  // The count is read before it is raised, so the first failure asks for the delay of retry 0. A
  // delay function in the options takes the place of the built-in one, jitter included.
  const std::int64_t delay =
      _options.restore_retry_delay
          ? static_cast<std::int64_t>(_options.restore_retry_delay(_restore_retries).count())
          : restore_retry_delay_ms(_restore_retries, random_restore_retry_jitter());
  ++_restore_retries;
  // The timer takes an int of milliseconds. The clamp turns a negative delay into an immediate
  // retry and keeps a huge one from wrapping in the cast.
  _restore_retry_timer->start(static_cast<int>(std::clamp<std::int64_t>(delay, 0, INT_MAX)));
}

// Behind a running account call the retry is only noted in _restore_retry_due, and
// _finish_account_call picks it up. Calling _start_restore at that point would return without a
// trace and lose the retry.
void MainWindow::_run_restore_retry() {
  if (_is_demo || _services_closed) return;
  if (_account_busy) {
    _restore_retry_due = true;
    return;
  }
  _restore_retry_due = false;
  _start_restore(false, true);
}

void MainWindow::network_online() {
  _guarded([&] {
    // Only a retry that waits on its timer is brought forward; one waiting behind a running
    // account call already runs when that call ends.
    if (_is_demo || _services_closed || !_restore_retry_timer->isActive()) return;
    // Stopped first, so that the timer cannot fire again for the same retry. The retry count
    // stays, so another failure still waits longer than the last.
    _restore_retry_timer->stop();
    _run_restore_retry();
  });
}

// Besides the timer, the noted retry and the count, this disowns what is already under way:
// raising the generation makes a late restore failure, or a retry queued by _finish_account_call,
// find an old number and give up.
void MainWindow::_stop_restore_retries() {
  _restore_retry_timer->stop();
  _restore_retry_due = false;
  _restore_retries = 0;
  ++_restore_generation;
}

// Leaves marking the account busy to the caller, which must do it before the call;
// _finish_account_call clears the mark. Without its own failure handler a call reports through
// _on_account_error under the given title.
void MainWindow::_run_account_call(std::function<std::any()> function, SuccessHandler succeeded,
                                   const QString& error_title, FailureHandler failed) {
  if (!failed) failed = [this, error_title](std::exception_ptr error) { _on_account_error(error_title, error); };
  _start_background_call(std::move(function), std::move(succeeded), std::move(failed),
                         [this] { _finish_account_call(); });
}

// The connections are made before the call starts, so a function that ends at once still finds its
// listeners. They have the window as context object, so Qt drops them when the window is
// destroyed.
void MainWindow::_start_background_call(std::function<std::any()> function, SuccessHandler succeeded,
                                        FailureHandler failed, std::function<void()> finished) {
  auto* call = new AsyncCall(std::move(function));
  CallHandle handle = call->signals_object();
  _async_calls.push_back(handle);
  AsyncCallSignals* signals_object = handle.get();
  connect(signals_object, &AsyncCallSignals::succeeded, this,
          [this, succeeded](std::any value) { _guarded([&] { succeeded(value); }); });
  connect(signals_object, &AsyncCallSignals::failed, this,
          [this, failed](std::exception_ptr error) { _guarded([&] { failed(error); }); });
  // The connection belongs to the signals object itself. A strong handle captured in its lambda
  // would keep that object alive through its own connection.
  std::weak_ptr<AsyncCallSignals> weak = handle;
  connect(signals_object, &AsyncCallSignals::finished, this, [this, weak, finished] {
    _guarded([&] {
      // This local handle keeps the signals object alive while its entry is erased and finished()
      // runs, all from inside its own signal.
      CallHandle ended = weak.lock();
      if (!ended) return;
      _async_calls.erase(std::remove(_async_calls.begin(), _async_calls.end(), ended), _async_calls.end());
      finished();
    });
  });
  AsyncCall::start(call);
}

// The busy mark goes first, because whatever starts next is turned away while it is set. A waiting
// user call then takes precedence, and the early return leaves both due flags set for a later
// call's end.
void MainWindow::_finish_account_call() {
  _set_account_busy(false);
  if (_pending_account_call) {
    // A call the user asked for while this one ran; the re-synchronisation waits behind it.
    std::function<void()> start = std::move(_pending_account_call);
    // A moved-from std::function has no specified state, so it is emptied by hand. This comes
    // before start(), which could otherwise have a newly stored call wiped out.
    _pending_account_call = nullptr;
    start();
    return;
  }
  if (_quota_sync_due) {
    _quota_sync_due = false;
    // Queued for the next turn of the event loop, so the synchronisation does not start from
    // within the ending call's signal.
    QTimer::singleShot(0, this, [this] { _guarded([&] { _run_scheduled_quota_sync(); }); });
  }
  if (_restore_retry_due) {
    // Whichever of the two comes second finds the first running and waits for it in turn.
    _restore_retry_due = false;
    // The generation is captured now and compared when the turn comes: a sign-in or sign-out in
    // between cancels this retry.
    QTimer::singleShot(0, this, [this, generation = _restore_generation] {
      _guarded([&] {
        if (generation == _restore_generation) _run_restore_retry();
      });
    });
  }
}

// There is one waiting place, so a second request during the same running call replaces the first.
void MainWindow::_start_account_call_when_idle(std::function<void()> start, const QString& busy_message) {
  // The user's sign-in or sign-out decides the account from here on.
  _stop_restore_retries();
  if (_account_busy) {
    _pending_account_call = std::move(start);
    _set_notice(busy_message, ROLE_MUTED);
    return;
  }
  start();
}

// Pending updates are flushed first, so that is_active() speaks of the latest states. Ids no
// longer in _tasks are skipped.
void MainWindow::_set_active_tasks_aside() {
  if (!_functional_tasks) return;
  _flush_task_updates();
  std::vector<std::string> ids;
  for (const std::string& id : _task_order) {
    const auto it = _tasks.find(id);
    if (it == _tasks.end() || !it->second->is_active()) continue;
    ids.push_back(id);
  }
  // At once: one task stopping must not free a worker for another still to be stopped.
  _functional_tasks->suspend_for_account_change(ids);
}

// The flag must be set before _sync_primary_action, which reads it to enable the button. An empty
// message leaves the current notice standing.
void MainWindow::_set_account_busy(bool busy, const QString& message) {
  _account_busy = busy;
  header->identity_frame->setEnabled(!busy);
  header->account_button->setEnabled(!busy);
  header->subscription_button->setEnabled(!busy);
  header->logout_button->setEnabled(!busy);
  _sync_primary_action();
  if (!message.isEmpty()) _set_notice(message, ROLE_MUTED);
}

void MainWindow::_on_account_snapshot(const domain::AccountSnapshot& snapshot) {
  _stop_restore_retries();
  _links = snapshot.links;
  // Only an answer to a scheduled attempt marks its reset time as synchronised. Clearing the flag
  // keeps a later sign-in snapshot from being counted as one.
  if (_quota_sync_attempt_in_flight) {
    _quota_sync_attempt_in_flight = false;
    if (_scheduled_quota_reset_at) _last_quota_sync_reset_at = _scheduled_quota_reset_at;
  }
  _schedule_quota_sync(snapshot);
  // Also on the roads that do not pass the session service's sign-in (a restore): another
  // account's running tasks stop before they use its session and quota.
  if (_functional_tasks) _functional_tasks->change_recovery_account(snapshot);
  _apply_account(_account_state_from_snapshot(snapshot));
}

// A subscriber with 0 daily and 5 permanent units left still has capacity and stays SUBSCRIBER;
// with 0 of both the mode is EXHAUSTED. The permanent quota is left unset when signed out, which
// counts as no capacity.
AccountState MainWindow::_account_state_from_snapshot(const domain::AccountSnapshot& snapshot) {
  const bool subscriber = snapshot.entitlement.mode == EntitlementMode::SUBSCRIBER && snapshot.entitlement.active;
  std::optional<std::int64_t> permanent;
  if (snapshot.signed_in) permanent = snapshot.permanent_quota.remaining();
  const bool primary_capacity = snapshot.quota.remaining() > 0 && subscriber;
  const bool capacity = primary_capacity || (permanent && *permanent > 0);
  const AccountMode mode = !capacity    ? AccountMode::EXHAUSTED
                           : subscriber ? AccountMode::SUBSCRIBER
                                        : AccountMode::FREE;

  std::string expires_text;
  if (subscriber && snapshot.entitlement.expires_at) {
    // Measured against the server's time, so a wrong local clock does not distort it. An expiry
    // already past gives 0, not a negative time.
    const auto left = *snapshot.entitlement.expires_at - snapshot.server_time;
    const long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(left).count());
    // 93,784 seconds are 1,563 whole minutes: 1 day and 123 minutes, so 2 hours and 3 minutes.
    // With a day or more left the minutes are dropped and the text says 1天2小时.
    const long long total_minutes = seconds / 60;
    const long long days = total_minutes / 1440;
    const long long rest = total_minutes % 1440;
    const long long hours = rest / 60;
    const long long minutes = rest % 60;
    expires_text = days > 0 ? "订阅有效 · " + std::to_string(days) + "天" + std::to_string(hours) + "小时"
                            : "订阅有效 · " + std::to_string(hours) + "小时" + std::to_string(minutes) + "分钟";
  }
  std::string badge;
  if (subscriber) badge = mode == AccountMode::EXHAUSTED ? "今日额度已用完" : "订阅已激活";

  // The entitlement is kept apart from the mode, so that _receive_quota_update can tell which mode
  // to return to after EXHAUSTED.
  return AccountState{
      .mode = mode,
      .entitlement_mode = subscriber            ? EntitlementMode::SUBSCRIBER
                          : snapshot.signed_in ? EntitlementMode::FREE
                                               : EntitlementMode::NONE,
      .email = snapshot.signed_in ? snapshot.display_email : std::string(),
      .remaining = snapshot.quota.remaining(),
      .limit = snapshot.quota.limit(),
      .permanent_remaining = permanent,
      .expires_text = expires_text,
      .badge_text = badge,
  };
}

// The waiting flag must be cleared first. _show_account_notice goes through _set_notice, which
// shows a waiting account by calling this method, and with the flag still set the two would call
// each other without end.
void MainWindow::_apply_account(const AccountState& account) {
  _account_view_waiting = false;
  _account = account;
  header->set_account(_account);
  _sync_primary_action();
  _show_account_notice();
  _refresh_metrics();
}

void MainWindow::_show_account_notice() {
  switch (_account.mode) {
    case AccountMode::EXHAUSTED:
      _set_notice(QStringLiteral("今日 AI 分析额度已用完"), ROLE_WARNING);
      break;
    case AccountMode::CLOUD_ERROR:
      _set_notice(QStringLiteral("Velko AI 云端暂时繁忙，请稍后重试"), ROLE_ERROR);
      break;
    default:
      _set_notice(READY_NOTICE, ROLE_MUTED);
      break;
  }
}

void MainWindow::_on_quota_updated(const domain::QuotaSummary& summary) {
  _receive_quota_update(summary);
  _show_waiting_account();
}

void MainWindow::_show_waiting_account() {
  if (_account_view_waiting) _apply_account(_account);
}

// Takes the numbers into _account without drawing them. A permanent quota of another scope clears
// the stored one, while a display quota other than SUBSCRIBER_DAILY leaves the daily numbers as
// they were. A subscriber updated to 0 daily and 0 permanent becomes EXHAUSTED; a next update with
// 2 permanent makes the mode SUBSCRIBER again.
void MainWindow::_receive_quota_update(const domain::QuotaSummary& summary) {
  const domain::QuotaSnapshot& quota = summary.display_quota;
  std::optional<std::int64_t> permanent;
  if (summary.permanent_quota.scope() == QuotaScope::ACCOUNT_LIFETIME) permanent = summary.permanent_quota.remaining();
  AccountState next = _account;
  next.permanent_remaining = permanent;
  if (quota.scope() == QuotaScope::SUBSCRIBER_DAILY) {
    next.remaining = quota.remaining();
    next.limit = quota.limit();
  }
  const bool primary_usable = next.remaining > 0 && _account.entitlement_mode == EntitlementMode::SUBSCRIBER;
  if (!primary_usable && permanent.value_or(0) == 0) {
    next.mode = AccountMode::EXHAUSTED;
  } else if (_account.mode == AccountMode::EXHAUSTED) {
    // Only EXHAUSTED is lifted by new quota. A CLOUD_ERROR stays, since a usable quota says
    // nothing about that failure.
    switch (_account.entitlement_mode) {
      case EntitlementMode::SUBSCRIBER:
        next.mode = AccountMode::SUBSCRIBER;
        break;
      case EntitlementMode::FREE:
        next.mode = AccountMode::FREE;
        break;
      case EntitlementMode::NONE:
        next.mode = AccountMode::SIGNED_OUT;
        break;
    }
  }
  // Each update goes from the one before: only showing the result waits for the turn.
  _account = next;
  _account_view_waiting = true;
  _schedule_turn();
}

void MainWindow::_on_account_error(const QString& title, std::exception_ptr error) {
  // What the quota updates taken in before the failure changed is shown before it.
  _show_waiting_account();
  const domain::ClientError client_error = client_error_of(error);
  const ErrorCode code = client_error.code();
  std::optional<AccountState> next;
  if (code == ErrorCode::AUTH_REQUIRED) {
    next = AccountState::signed_out();
  } else if (code == ErrorCode::ACCOUNT_DISABLED || code == ErrorCode::PROTOCOL_ERROR) {
    next = _account;
    next->mode = AccountMode::CLOUD_ERROR;
    next->permanent_remaining.reset();
    next->badge_text = code == ErrorCode::ACCOUNT_DISABLED ? "账号暂不可用" : "安全校验异常";
    next->service_text = std::string(domain::user_message(code));
  } else if (title == u"权益验证失败" || title == u"退出失败") {
    // The title decides here, not just the wording: it must match the literals the callers pass,
    // such as the one in _start_restore. A failed scheduled synchronisation has another title, so
    // a passing error there leaves the account as it is.
    next = _account;
    next->mode = AccountMode::CLOUD_ERROR;
    next->remaining = 0;
    next->permanent_remaining.reset();
    next->badge_text = "云端连接异常";
    next->service_text = "Velko AI 云端暂时繁忙";
  }
  // An unchanged state is not drawn again, which matters when retries fail in a row.
  if (next && !(*next == _account)) {
    _account = *next;
    header->set_account(_account);
  }
  const QString message = message_of(code);
  _set_notice(message, ROLE_ERROR);
  // Holds until the next _sync_primary_action, which decides from _account and the busy flag
  // again.
  material_input->primary_button->setEnabled(false);
  if (title == u"登录失败") _show_warning(title, message);
}

}  // namespace velko::ui
