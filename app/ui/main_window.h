#pragma once

// The program's one top-level window: lays out the widgets, validates and submits batches,
// follows every task, keeps the local history and the output folder, runs the account road
// and the announcement in the background, and closes the services once. Built without
// services it runs the offline demo mode on the simulated services.
//
// Everything here runs on the GUI thread; only the functions of background calls run on the
// pool, and they touch no window state. The window declares no signals of its own.

#include <QMainWindow>
#include <QString>
#include <QUrl>

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/domain/account.h"
#include "app/models/account_state.h"
#include "app/models/task_state.h"
#include "app/storage/local_history.h"
#include "app/storage/local_preferences.h"
#include "app/ui/widgets/task_view.h"

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QThreadPool;
class QTimer;
class QVBoxLayout;

namespace velko::runtime {
struct DesktopServices;
}
namespace velko::services {
class FunctionalTaskService;
class MockAccountService;
class MockTaskService;
}  // namespace velko::services

namespace velko::ui {

class AccountHeader;
class AiActivityPanel;
class AsyncCallSignals;
class ContactFooterLabel;
class HistoryWriter;
class MaterialInputCard;
class QuotaCards;
class ScenarioDialog;
class TaskDetailDrawer;
class TaskList;
class TutorialLinkLabel;

namespace main_window {
// Delivered files with one of these suffixes (compared in lower case) can be played.
inline constexpr std::array<std::string_view, 11> VIDEO_FILE_SUFFIXES = {
    ".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".mpeg", ".mpg", ".ts", ".webm", ".wmv"};
inline constexpr char16_t PRIMARY_ACTION_TEXT[] = u"AI智能分析并下载";
inline constexpr char16_t BATCH_ACTIVE_ACTION_TEXT[] = u"任务执行中";
inline constexpr int ANNOUNCEMENT_REFRESH_INTERVAL_MS = 30000;
inline constexpr char16_t LOCAL_HISTORY_WARNING[] = u"本地任务记录暂未保存，当前任务处理不受影响";
inline constexpr char16_t INTERRUPTED_MESSAGE[] = u"上次任务已中断，请重新粘贴素材后创建新任务";
inline constexpr char INTERRUPTED_CODE[] = "INTERRUPTED";
inline constexpr char16_t LOCAL_TITLE_PREFIX[] = u"AI智能素材 ";

// The suffix of a file name from its last dot, only when that dot is neither the first nor
// the last character ("x.MP4" -> ".MP4", ".mp4" -> "").
QString file_suffix(const QString& name);
// "AI智能素材 " and the number with at least two digits.
QString local_task_title(long long number);
// Whether `url` is an absolute https address on the service's web host, port 443 or none,
// without user information: the only addresses from the service the window hands on.
bool is_service_web_url(const QString& url);

// A restore that failed with a retryable error is tried again after a delay that starts at
// 5 s and doubles up to 2 minutes, each spread by up to a tenth either way so that clients
// that lost the network together do not all come back at once.
inline constexpr std::int64_t RESTORE_RETRY_FIRST_DELAY_MS = 5000;
inline constexpr std::int64_t RESTORE_RETRY_MAX_DELAY_MS = 120000;
inline constexpr double RESTORE_RETRY_JITTER = 0.1;
// The delay before retry number `retry` (0 for the first), with `jitter` from -1 to 1
// (clamped; anything not finite counts as 0).
std::int64_t restore_retry_delay_ms(int retry, double jitter);
// Uniform from -1 to 1.
double random_restore_retry_jitter();
}  // namespace main_window

// The history file's tasks, oldest first, whatever order the file used.
std::vector<models::DownloadTask> _oldest_first_history(std::vector<models::DownloadTask> tasks);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The sign-in prompt: the accepted e-mail and password, or nothing when cancelled.
  using LoginPrompt = std::function<std::optional<std::pair<QString, QString>>(QWidget* parent)>;

  // Named settings and test seams; every empty member means the real thing.
  struct Options {
    std::optional<std::filesystem::path> history_path;
    std::optional<std::filesystem::path> preferences_path;
    std::function<double()> quota_sync_jitter_seconds;
    // Seconds on a monotonic clock.
    std::function<double()> quota_sync_clock;
    // Opens a URL with the desktop (web pages, folders, files); false when refused.
    std::function<bool(const QUrl&)> open_url;
    // A Yes/No question with No as default; true for Yes.
    std::function<bool(const QString& title, const QString& text)> ask_yes_no;
    std::function<void(const QString& title, const QString& text)> show_information;
    std::function<void(const QString& title, const QString& text)> show_warning;
    LoginPrompt login_prompt;
    // Runs the scenario picker modally.
    std::function<void(ScenarioDialog& dialog)> run_scenario_dialog;
    // Replaces the API client's announcement operation.
    std::function<std::string()> announcement;
    // The monotonic clock that the turn's budget is counted on (TURN_BUDGET).
    std::function<std::chrono::nanoseconds()> turn_clock;
    // The wait before retry number `retry` (0 for the first) of a failed restore; empty:
    // restore_retry_delay_ms with a random jitter.
    std::function<std::chrono::milliseconds(int retry)> restore_retry_delay;
  };

  explicit MainWindow(std::shared_ptr<runtime::DesktopServices> services = nullptr, Options options = {},
                      QWidget* parent = nullptr);
  ~MainWindow() override;

  // <home>/.velkoaidownloader/local_history.json, the history file of a window built without
  // a history path; the preferences go beside it.
  static std::filesystem::path default_history_path();

  // The window's tasks, oldest first.
  std::vector<models::DownloadTask> tasks() const;
  void clear_local_history();
  void apply_account_scenario(const QString& scenario);
  void seed_review_tasks();

  // Waits until every history write handed off so far has been attempted (done or failed).
  bool flush_history(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // After the closed services' last runs have ended: what they published after the close
  // (a run that finished or stopped while it was shutting down) reaches the history file.
  void save_after_services_closed();

  // The window's state, read-only, for tests and tools.
  bool is_demo() const { return _is_demo; }
  const models::AccountState& account() const { return _account; }
  bool account_busy() const { return _account_busy; }
  const std::optional<domain::FirstPartyLinks>& links() const { return _links; }
  long long next_task_sequence() const { return _next_task_sequence; }
  const std::unordered_set<std::string>& current_batch_task_ids() const { return _current_batch_task_ids; }
  bool history_warning_active() const { return _history_warning_active; }
  bool services_closed() const { return _services_closed; }
  bool announcement_fetch_inflight() const { return _announcement_fetch_inflight; }
  std::size_t async_call_count() const { return _async_calls.size(); }
  int quota_sync_attempts() const { return _quota_sync_attempts; }
  const std::optional<OffsetDateTime>& scheduled_quota_reset_at() const { return _scheduled_quota_reset_at; }
  const std::optional<OffsetDateTime>& last_quota_sync_reset_at() const { return _last_quota_sync_reset_at; }
  bool quota_sync_due() const { return _quota_sync_due; }
  // Retries of the restore since the last one that answered (or the chain was ended).
  int restore_retries() const { return _restore_retries; }
  bool restore_retry_due() const { return _restore_retry_due; }
  std::optional<models::DownloadTask> task(const QString& task_id) const;

  // --- the window's operations (public so tests and tools can drive the window) ------------
  // The desktop reports the network as back: a restore retry that waits for its timer runs now.
  void network_online();
  // Batch submission and progress.
  void _process_materials();
  bool _current_batch_active() const;
  void _refresh_metrics();
  void _sync_primary_action();
  void _set_notice(const QString& text, const QString& role);

  // Task events, controls and history.
  void _on_task_created(const models::DownloadTask& task);
  void _on_task_updated(const models::DownloadTask& task);
  // The task service's updates from its workers: the latest copy of each task is kept and
  // applied through _on_task_updated in the window's turns (_run_turn), so a burst of
  // progress reports never holds the event loop for long; the metrics and the history follow
  // once per pass over them. _flush_task_updates applies every waiting update now.
  void _receive_task_update(const models::DownloadTask& task);
  void _flush_task_updates();
  // Hands _receive_task_update the service's copies still waiting in the event queue.
  void _deliver_queued_task_updates();
  // The list holds every task at once, but builds the rows of the history (after the newest
  // that the window shows at its first paint) and of a new batch in pieces, one per turn,
  // topmost first. What counts tasks (the list's count and filters, the metrics, the activity
  // panel) is complete at once. _flush_task_rows builds every waiting row now.
  void _flush_task_rows();
  bool task_rows_pending() const;
  // One turn of the window's own work, on a zero-delay timer, once per turn of the event loop
  // while work waits: a piece of the waiting rows, then the waiting task updates, then what
  // they and the quota updates changed (the account, the metrics, the history). All of it
  // shares TURN_BUDGET, so that with the paint that follows a turn stays within a frame: the
  // rows take at most half while updates wait, the updates what is left, and each makes some
  // headway in every turn (a row, an update) whatever is left.
  void _run_turn();
  static constexpr std::chrono::milliseconds TURN_BUDGET{5};
  // After a press the first turn waits a frame: the press's own outcome, which touches most of
  // the window, is painted on its own first, not in the same turn of the event loop as a turn.
  static constexpr std::chrono::milliseconds PRESS_PAINT_WAIT{16};
  // Task updates the window has applied so far, for the benchmarks.
  long long applied_task_updates() const { return _applied_task_updates; }
  void _update_workspace_density();
  void _show_task_detail(const QString& task_id);
  void _position_detail_drawer();
  void _retry_task(const QString& task_id);
  void _confirm_clear_history();
  void _play_task_video(const QString& task_id);
  static std::optional<QString> _local_video_path(const models::DownloadTask& task);
  void _open_task_location(const QString& task_id);
  void _open_directory(const QString& path);
  void _persist_history();
  void _remember_output_directory(const QString& output_dir);

  // Account road.
  void _restore_account(bool scheduled = false);
  void _on_account_snapshot(const domain::AccountSnapshot& snapshot);
  static models::AccountState _account_state_from_snapshot(const domain::AccountSnapshot& snapshot);
  void _apply_account(const models::AccountState& account);
  // Applies the quota update to the account and shows it at once.
  void _on_quota_updated(const domain::QuotaSummary& summary);
  // The task service's quota updates: each changes the account at once, in the order they
  // come, but the header, the notice line, the primary action and the metrics show the result
  // once, with the next turn (or before anything else writes the notice line or the account).
  void _receive_quota_update(const domain::QuotaSummary& summary);
  void _on_account_error(const QString& title, std::exception_ptr error);

  // Quota re-synchronisation.
  void _schedule_quota_sync(const domain::AccountSnapshot& snapshot);
  void _run_scheduled_quota_sync();
  void _on_scheduled_quota_sync_error(std::exception_ptr error);

  // Sign-in, sign-out and web pages.
  void _show_account();
  void _show_subscription();
  void _open_authenticated_web_target(const QString& target);
  void _on_web_session_url(const std::any& url);
  void _confirm_logout();
  bool _open_legal_link(const QString& url);
  bool _open_official_website(const QString& url);
  bool _open_tutorial_video(const QString& url);

  // Announcement, footer and close.
  bool _has_announcement() const;
  void _refresh_announcement();
  void _on_announcement(const std::any& text);
  void _position_footer_overlays();
  void _position_footer_credit();
  void _position_tutorial_link();

  // Demo mode.
  void _show_scenarios();

  // --- the window's widgets ---------------------------------------------------------------
  AccountHeader* header = nullptr;
  QFrame* body = nullptr;
  QVBoxLayout* _body_layout = nullptr;
  // Kept current but never placed: no parent, owned here.
  std::unique_ptr<QuotaCards> quota_cards;
  MaterialInputCard* material_input = nullptr;
  TaskList* task_list = nullptr;
  TaskList* task_panel = nullptr;
  TaskDetailDrawer* detail_drawer = nullptr;
  std::unique_ptr<AiActivityPanel> activity_panel;
  QFrame* bottom_action_bar = nullptr;
  QLabel* notice_label = nullptr;
  QLabel* privacy_label = nullptr;
  QProgressBar* aggregate_progress = nullptr;
  QPushButton* open_output_button = nullptr;
  ContactFooterLabel* footer_credit_label = nullptr;
  TutorialLinkLabel* tutorial_link_label = nullptr;

  QTimer* _quota_sync_timer = nullptr;
  // Runs toward the next retry of a restore that failed with a retryable error.
  QTimer* _restore_retry_timer = nullptr;
  QTimer* _announcement_timer = nullptr;

  // The tasks of the batch started last (the batch road and the demo seeding write it).
  std::unordered_set<std::string> _current_batch_task_ids;

  storage::LocalHistoryStore history_store;
  storage::LocalPreferencesStore preferences_store;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Re-places the footer overlays when the bar itself changes size (a window shown after
  // its first turn, a layout change), not only when the window is resized.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // One background call of the window, kept until its end handler has run.
  using CallHandle = std::shared_ptr<AsyncCallSignals>;
  using SuccessHandler = std::function<void(const std::any&)>;
  using FailureHandler = std::function<void(std::exception_ptr)>;

  void _build_widgets(const std::optional<QString>& preferred_output);
  void _connect_signals();
  void _run_account_call(std::function<std::any()> function, SuccessHandler succeeded, const QString& error_title,
                         FailureHandler failed = {});
  // Runs `function` on the pool; the handlers run on the GUI thread, `finished` last, once the
  // call has left `_async_calls`.
  void _start_background_call(std::function<std::any()> function, SuccessHandler succeeded, FailureHandler failed,
                              std::function<void()> finished);
  void _finish_account_call();
  // The restore as such; `quiet` shows no busy notice (a retry of a failed one).
  void _start_restore(bool scheduled, bool quiet);
  // The failure of a restore started while the retries stood at `generation`.
  void _on_restore_error(std::uint64_t generation, std::exception_ptr error);
  void _run_restore_retry();
  // Ends the retries of a failed restore: none is pending and none is planned any more.
  void _stop_restore_retries();
  void _set_account_busy(bool busy, const QString& message = QString());
  // Starts `start` now, or when the account call in flight has ended (never two at once); a
  // call that waits shows its busy message at once.
  void _start_account_call_when_idle(std::function<void()> start, const QString& busy_message);
  // Sets aside every task shown queued, running or paused: each stops and keeps its recovery
  // record.
  void _set_active_tasks_aside();
  void _finish_announcement_call();
  // The notice line that goes with the account's mode.
  void _show_account_notice();
  // Applies the waiting task updates, all of them, or until the turn's clock reaches `until`
  // (at least one); then what they changed.
  void _apply_task_updates(std::optional<std::chrono::nanoseconds> until);
  // Hands the list the task; with `in_pieces` a new task's row waits for the fill.
  void _show_task_row(const TaskView& view, bool in_pieces);
  bool _rows_may_be_built() const;
  // The next turn goes on a zero-delay timer, not a queued call: the event loop then runs the
  // other timers that fell due during a turn before it, so two turns never follow each other
  // without a turn of everything else between them.
  void _schedule_turn();
  // Shows the account as the quota updates taken in since it was last shown left it.
  void _show_waiting_account();
  models::DownloadTask _with_local_task_title(const models::DownloadTask& task);
  // Keeps the window's copy of a task (appended for a new id) and its view; returns the view.
  const TaskView& _store_task(models::DownloadTask task);
  void _on_history_written(bool ok);
  bool _open_url(const QUrl& url);
  bool _ask_yes_no(const QString& title, const QString& text);
  void _show_information(const QString& title, const QString& text);
  void _show_warning(const QString& title, const QString& text);
  std::optional<std::pair<QString, QString>> _prompt_login();
  // Runs `body` so that no exception leaves the slot: a ClientError shows its message, any
  // other failure the service-busy message.
  template <typename F>
  void _guarded(F&& body) noexcept;
  void _show_failure(std::exception_ptr error) noexcept;

  // Task service calls, for the production and the demo service alike.
  bool _service_holds(const std::string& task_id) const;
  void _service_pause(const std::string& task_id);
  void _service_resume(const std::string& task_id);
  void _service_cancel(const std::string& task_id);
  void _service_retry(const std::string& task_id);

  std::shared_ptr<runtime::DesktopServices> services;
  bool _is_demo = false;
  std::unique_ptr<services::MockAccountService> account_service;
  services::FunctionalTaskService* _functional_tasks = nullptr;
  services::MockTaskService* _demo_tasks = nullptr;
  QThreadPool* _thread_pool = nullptr;
  std::vector<CallHandle> _async_calls;
  bool _account_busy = false;
  std::function<void()> _pending_account_call;
  bool _quota_sync_due = false;
  int _restore_retries = 0;
  // The retry timer fired while another account call ran; it runs when that call has ended.
  bool _restore_retry_due = false;
  // Counts the ends of the retries: a restore's failure plans the next retry only while no
  // sign-in, sign-out or answer has ended them since that restore began.
  std::uint64_t _restore_generation = 0;
  std::optional<OffsetDateTime> _scheduled_quota_reset_at;
  std::optional<OffsetDateTime> _last_quota_sync_reset_at;
  int _quota_sync_attempts = 0;
  bool _quota_sync_attempt_in_flight = false;
  double _quota_sync_window_deadline = 0.0;
  std::function<double()> _quota_sync_clock;
  std::function<double()> _quota_sync_jitter_seconds;
  bool _announcement_fetch_inflight = false;
  std::optional<domain::FirstPartyLinks> _links;
  std::unordered_map<std::string, QString> _task_titles;
  long long _next_task_sequence = 1;
  // Insertion-ordered: ids in order of first sight, the window's copies by id and, in the same
  // order, their views. Copies are shared and never changed, so a history snapshot costs one
  // pointer per task on the GUI thread; the writer copies them on its own thread.
  using SharedTask = std::shared_ptr<const models::DownloadTask>;
  std::vector<std::string> _task_order;
  std::unordered_map<std::string, SharedTask> _tasks;
  std::unordered_map<std::string, qsizetype> _task_index;
  QList<TaskView> _task_views;
  std::unordered_set<std::string> _forgotten_task_ids;
  // The task service's updates, queued to the service object itself (see _connect_signals).
  QMetaObject::Connection _task_update_connection;
  std::deque<std::string> _pending_update_order;
  std::unordered_map<std::string, models::DownloadTask> _pending_updates;
  // Set while a pass applies updates: the metrics and the history follow at its end.
  bool _applying_update_pass = false;
  long long _applied_task_updates = 0;
  // Quota updates changed _account since the header and the notice line last showed it.
  bool _account_view_waiting = false;
  QTimer* _turn_timer = nullptr;
  std::function<std::chrono::nanoseconds()> _turn_clock;
  // The history's waiting rows are built only once the window, when shown, has painted.
  bool _awaiting_first_paint = false;
  // Set while create_tasks runs: the panel, the density and the metrics are brought up to
  // date once for the whole batch instead of once per created task.
  bool _creating_batch = false;
  bool _history_warning_active = false;
  bool _services_closed = false;
  models::AccountState _account;
  Options _options;
  // Declared last: joined first, while the store it writes through still exists.
  std::unique_ptr<HistoryWriter> _history_writer;
};

}  // namespace velko::ui
