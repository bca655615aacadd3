// Construction of the main window: stores, services, timers, the loaded history with its
// interrupted tasks and window-local titles, the output folder and the first actions.

#include <QDir>
#include <QEvent>
#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

#include <chrono>

#include "app/domain/text.h"
#include "app/runtime/composition.h"
#include "app/services/mock_account_service.h"
#include "app/services/mock_task_service.h"
#include "app/services/quota_sync.h"
#include "app/services/task_service.h"
#include "app/ui/icons.h"
#include "app/ui/main_window/history_writer.h"
#include "app/ui/main_window/internal.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/ai_activity.h"
#include "app/ui/widgets/quota_cards.h"
#include "app/ui/widgets/task_list.h"

namespace velko::ui {

using models::DownloadTask;
namespace fs = std::filesystem;

namespace main_window {

domain::ClientError client_error_of(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const domain::ClientError& client_error) {
    return client_error;
  } catch (...) {
  }
  return domain::ClientError(domain::ErrorCode::ANALYSIS_BUSY);
}

QString qtext(const std::string& utf8) noexcept {
  try {
    return to_qstring(utf8);
  } catch (...) {
    return QString();
  }
}

QString path_text(const fs::path& path) { return qtext(path.string()); }

fs::path to_path(const QString& text) { return fs::path(to_utf8(text)); }

QString file_suffix(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot <= 0 || dot == name.size() - 1) return QString();
  return name.mid(dot);
}

QString local_task_title(long long number) {
  return QString::fromUtf16(LOCAL_TITLE_PREFIX) + QStringLiteral("%1").arg(number, 2, 10, QChar(u'0'));
}

bool usable_output_folder(const QString& path) { return QDir::isAbsolutePath(path); }

}  // namespace main_window

using namespace main_window;

std::vector<DownloadTask> _oldest_first_history(std::vector<DownloadTask> tasks) {
  for (std::size_t i = 0; i + 1 < tasks.size(); ++i) {
    if (tasks[i].created_at == tasks[i + 1].created_at) continue;
    if (tasks[i].created_at < tasks[i + 1].created_at) return tasks;
    break;
  }
  std::reverse(tasks.begin(), tasks.end());
  return tasks;
}

fs::path MainWindow::default_history_path() {
  return fs::path(QDir::homePath().toStdString()) / ".velkoaidownloader" / "local_history.json";
}

namespace {

fs::path history_path_of(const MainWindow::Options& options) {
  return options.history_path ? *options.history_path : MainWindow::default_history_path();
}

fs::path preferences_path_of(const MainWindow::Options& options) {
  if (options.preferences_path) return *options.preferences_path;
  return history_path_of(options).parent_path() / "preferences.json";
}

// The list of a window at its start size shows two or three rows.
constexpr qsizetype FIRST_PAINT_ROWS = 4;

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Calls `painted` once, when `widget` receives its first paint event (before it paints).
class FirstPaintWatch : public QObject {
 public:
  FirstPaintWatch(QWidget* widget, std::function<void()> painted)
      : QObject(widget), _widget(widget), _painted(std::move(painted)) {
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _widget && event->type() == QEvent::Paint && _painted) {
      _widget->removeEventFilter(this);
      const std::function<void()> painted = std::exchange(_painted, {});
      deleteLater();
      try {
        painted();
      } catch (...) {
        // Nothing to report: the rows are built at the latest when an action needs them.
      }
    }
    return false;
  }

 private:
  QWidget* _widget;
  std::function<void()> _painted;
};

}  // namespace

MainWindow::MainWindow(std::shared_ptr<runtime::DesktopServices> services_record, Options options, QWidget* parent)
    : QMainWindow(parent),
      history_store(history_path_of(options)),
      preferences_store(preferences_path_of(options)),
      _options(std::move(options)) {
  setWindowTitle(QStringLiteral("VelkoAiDownloader ") + QString::fromLatin1(runtime::APP_VERSION));
  setWindowIcon(application_icon());
  setMinimumSize(1024, 680);
  resize(1180, 760);

  _history_writer = std::make_unique<HistoryWriter>(history_store, [this](bool ok) {
    QMetaObject::invokeMethod(this, [this, ok] { _guarded([&] { _on_history_written(ok); }); }, Qt::QueuedConnection);
  });

  std::optional<fs::path> preferred_output;
  try {
    preferred_output = preferences_store.load_output_dir();
  } catch (...) {
    preferred_output.reset();
  }

  services = std::move(services_record);
  _is_demo = services == nullptr;
  if (_is_demo) {
    account_service = std::make_unique<services::MockAccountService>();
    _demo_tasks = new services::MockTaskService(520, this);
  } else {
    _functional_tasks = services->task_service.get();
  }

  _thread_pool = QThreadPool::globalInstance();
  _quota_sync_clock = _options.quota_sync_clock ? _options.quota_sync_clock : monotonic_seconds;
  _quota_sync_jitter_seconds =
      _options.quota_sync_jitter_seconds ? _options.quota_sync_jitter_seconds : services::random_quota_sync_jitter_seconds;
  _quota_sync_timer = new QTimer(this);
  _quota_sync_timer->setSingleShot(true);
  connect(_quota_sync_timer, &QTimer::timeout, this, [this] { _guarded([&] { _run_scheduled_quota_sync(); }); });
  _restore_retry_timer = new QTimer(this);
  _restore_retry_timer->setSingleShot(true);
  connect(_restore_retry_timer, &QTimer::timeout, this, [this] { _guarded([&] { _run_restore_retry(); }); });
  _announcement_timer = new QTimer(this);
  _announcement_timer->setInterval(ANNOUNCEMENT_REFRESH_INTERVAL_MS);
  connect(_announcement_timer, &QTimer::timeout, this, [this] { _guarded([&] { _refresh_announcement(); }); });
  _turn_clock = _options.turn_clock ? _options.turn_clock : [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  };
  _turn_timer = new QTimer(this);
  _turn_timer->setSingleShot(true);
  _turn_timer->setInterval(0);
  connect(_turn_timer, &QTimer::timeout, this, [this] { _guarded([&] { _run_turn(); }); });

  std::vector<DownloadTask> loaded;
  try {
    loaded = _oldest_first_history(history_store.load());
  } catch (...) {
    loaded.clear();
  }
  if (_functional_tasks) loaded = _functional_tasks->restore_recoverable_tasks(std::move(loaded));

  // An empty or relative folder of an old task is neither used nor remembered: the card's own
  // default serves instead.
  if (!preferred_output && !loaded.empty() && usable_output_folder(path_text(loaded.back().output_dir))) {
    preferred_output = loaded.back().output_dir;
    _remember_output_directory(path_text(*preferred_output));
  }

  const std::string interrupted = to_utf8(QString::fromUtf16(INTERRUPTED_MESSAGE));
  long long number = 1;
  for (DownloadTask& task : loaded) {
    // Every task that failed on the local road kept its record to go on from; one the service
    // holds no record of (lost, or past its time) cannot go on, and its storage failure may
    // never have happened (a run stopped by the close ends on that road too).
    const bool stopped_without_record =
        _functional_tasks && task.status == models::TaskStatus::FAILED &&
        task.error_code == domain::to_string(domain::ErrorCode::LOCAL_STORAGE_ERROR) &&
        !_functional_tasks->holds_task(task.id);
    if (task.is_active() || stopped_without_record) task.set_failed(interrupted, INTERRUPTED_CODE);
    const QString title = local_task_title(number++);
    task.title = to_utf8(title);
    _task_titles[task.id] = title;
    _store_task(std::move(task));
  }
  _next_task_sequence = number;

  if (_is_demo) {
    _account = account_service->state("subscriber");
  } else {
    _account = models::AccountState{.mode = models::AccountMode::SIGNED_OUT,
                                    .entitlement_mode = domain::EntitlementMode::NONE,
                                    .badge_text = "正在验证权益",
                                    .service_text = "Velko AI 正在安全连接"};
  }

  std::optional<QString> card_output;
  if (preferred_output) card_output = path_text(*preferred_output);
  _build_widgets(card_output);
  _connect_signals();

  // Only the newest rows, as many as the list of a window of the start size shows, are built
  // before the first paint; the older ones follow after it, in pieces.
  task_list->set_tasks(_task_views, FIRST_PAINT_ROWS);
  if (task_list->rows_waiting()) {
    _awaiting_first_paint = true;
    new FirstPaintWatch(this, [this] {
      _awaiting_first_paint = false;
      _schedule_turn();
    });
    // A window that is not shown does not wait for a paint.
    _schedule_turn();
  } else if (task_list->row_count() == 0) {
    // No row was built before the first paint: one that is never shown is built after it, so
    // the first row of a batch does not pay alone for what every row shares.
    new FirstPaintWatch(this, [this] {
      QTimer::singleShot(0, this, [this] { _guarded([&] { task_list->warm_up(); }); });
    });
  }
  _update_workspace_density();
  activity_panel->set_tasks(_task_views);

  if (_is_demo) {
    apply_account_scenario(QStringLiteral("subscriber"));
  } else {
    header->set_preview_available(false);
    _apply_account(_account);
    if (_has_announcement()) {
      _announcement_timer->start();
      QTimer::singleShot(0, this, [this] { _guarded([&] { _refresh_announcement(); }); });
    }
    QTimer::singleShot(0, this, [this] { _guarded([&] { _restore_account(); }); });
  }
  _refresh_metrics();
  QTimer::singleShot(0, this, [this] { _guarded([&] { _position_footer_overlays(); }); });
}

MainWindow::~MainWindow() {
  // The writer's last result is posted to this window; let it finish while the window is whole.
  _history_writer.reset();
  // Demo tasks are children of this window; their signals must not reach a half-destroyed one.
  if (_demo_tasks) _demo_tasks->disconnect(this);
  if (_functional_tasks) _functional_tasks->disconnect(this);
  QObject::disconnect(_task_update_connection);
}

std::vector<DownloadTask> MainWindow::tasks() const {
  std::vector<DownloadTask> out;
  out.reserve(_task_order.size());
  for (const std::string& id : _task_order) out.push_back(*_tasks.at(id));
  return out;
}

const TaskView& MainWindow::_store_task(DownloadTask task) {
  const std::string id = task.id;
  TaskView view = task_view(task);
  auto shared = std::make_shared<const DownloadTask>(std::move(task));
  const auto known = _task_index.find(id);
  if (known == _task_index.end()) {
    _task_index.emplace(id, _task_views.size());
    _task_order.push_back(id);
    _task_views.append(std::move(view));
    _tasks[id] = std::move(shared);
    return _task_views.back();
  }
  _tasks[id] = std::move(shared);
  _task_views[known->second] = std::move(view);
  return _task_views[known->second];
}

std::optional<DownloadTask> MainWindow::task(const QString& task_id) const {
  const auto it = _tasks.find(to_utf8(task_id));
  if (it == _tasks.end()) return std::nullopt;
  return *it->second;
}

bool MainWindow::flush_history(std::chrono::milliseconds timeout) { return _history_writer->flush(timeout); }

void MainWindow::_show_failure(std::exception_ptr error) noexcept {
  try {
    const domain::ClientError client_error = client_error_of(error);
    _set_notice(message_of(client_error.code()), ROLE_ERROR);
  } catch (...) {
  }
}

bool MainWindow::_service_holds(const std::string& task_id) const {
  if (_functional_tasks) return _functional_tasks->holds_task(task_id);
  if (_demo_tasks) return _demo_tasks->holds_task(task_id);
  return false;
}

void MainWindow::_service_pause(const std::string& task_id) {
  if (_functional_tasks) _functional_tasks->pause(task_id);
  if (_demo_tasks) _demo_tasks->pause(task_id);
}

void MainWindow::_service_resume(const std::string& task_id) {
  if (_functional_tasks) _functional_tasks->resume(task_id);
  if (_demo_tasks) _demo_tasks->resume(task_id);
}

void MainWindow::_service_cancel(const std::string& task_id) {
  if (_functional_tasks) _functional_tasks->cancel(task_id);
  if (_demo_tasks) _demo_tasks->cancel(task_id);
}

void MainWindow::_service_retry(const std::string& task_id) {
  if (_functional_tasks) _functional_tasks->retry(task_id);
  if (_demo_tasks) _demo_tasks->retry(task_id);
}

}  // namespace velko::ui
