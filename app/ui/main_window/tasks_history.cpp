// Task events, the task controls, opening folders and videos, and the local history.

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>


#include "app/services/mock_task_service.h"
#include "app/services/task_service.h"
#include "app/ui/main_window/history_writer.h"
#include "app/ui/main_window/internal.h"
#include "app/ui/widgets/ai_activity.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/task_detail_drawer.h"
#include "app/ui/widgets/task_list.h"

namespace velko::ui {

using models::DownloadTask;
using namespace main_window;
namespace fs = std::filesystem;

namespace {
// The rows the activity panel shows, in the order of the window's tasks.
constexpr qsizetype ACTIVITY_PANEL_ROWS = 3;
}  // namespace

DownloadTask MainWindow::_with_local_task_title(const DownloadTask& task) {
  auto it = _task_titles.find(task.id);
  if (it == _task_titles.end()) {
    it = _task_titles.emplace(task.id, local_task_title(_next_task_sequence)).first;
    ++_next_task_sequence;
  }
  const std::string title = to_utf8(it->second);
  if (task.title == title) return task;
  DownloadTask copy = task;
  copy.title = title;
  return copy;
}

void MainWindow::_on_task_created(const DownloadTask& received) {
  _guarded([&] {
    DownloadTask task = _with_local_task_title(received);
    _forgotten_task_ids.erase(task.id);
    const TaskView& view = _store_task(std::move(task));
    _show_task_row(view, _creating_batch);
    if (_creating_batch) return;
    _update_workspace_density();
    activity_panel->set_tasks(_task_views);
    _refresh_metrics();
  });
}

void MainWindow::_on_task_updated(const DownloadTask& received) {
  _guarded([&] {
    if (_forgotten_task_ids.count(received.id) != 0) return;
    const bool seen = _task_index.count(received.id) != 0;
    const TaskView& view = _store_task(_with_local_task_title(received));
    _show_task_row(view, false);
    // The panel shows the number of tasks and the first three: another task's update leaves
    // it as it is, so it is rebuilt only when what it shows changes.
    if (!seen || _task_index.at(received.id) < ACTIVITY_PANEL_ROWS) activity_panel->set_tasks(_task_views);
    if (detail_drawer->isVisible() && detail_drawer->task_id() == view.id) detail_drawer->set_task(view);
    if (_applying_update_pass) return;
    _persist_history();
    _refresh_metrics();
  });
}

void MainWindow::_receive_task_update(const DownloadTask& task) {
  auto it = _pending_updates.find(task.id);
  if (it == _pending_updates.end()) {
    _pending_update_order.push_back(task.id);
    _pending_updates.emplace(task.id, task);
  } else {
    it->second = task;  // only the latest state of a task is worth showing
  }
  _schedule_turn();
}

void MainWindow::_flush_task_updates() { _apply_task_updates(std::nullopt); }

void MainWindow::_apply_task_updates(std::optional<std::chrono::nanoseconds> until) {
  // The metrics and the history look at every task: once for the pass, not once per update.
  struct Pass {
    MainWindow& window;
    bool applied = false;
    explicit Pass(MainWindow& w) : window(w) { window._applying_update_pass = true; }
    ~Pass() {
      window._applying_update_pass = false;
      window._guarded([&] {
        if (applied) window._persist_history();
        if (window._account_view_waiting) {
          window._show_waiting_account();  // the metrics with it
        } else if (applied) {
          window._refresh_metrics();
        }
      });
    }
  } applying(*this);
  while (!_pending_update_order.empty()) {
    const std::string id = std::move(_pending_update_order.front());
    _pending_update_order.pop_front();
    auto it = _pending_updates.find(id);
    if (it == _pending_updates.end()) continue;
    DownloadTask task = std::move(it->second);
    _pending_updates.erase(it);
    // A task the user cleared: nothing at all happens for it, not even the pass's save.
    if (_forgotten_task_ids.count(id) != 0) continue;
    _on_task_updated(task);
    ++_applied_task_updates;
    applying.applied = true;
    // The rest waits for the next turn, behind whatever else the event loop has to do.
    if (until && _turn_clock() >= *until) return;
  }
}

void MainWindow::_run_turn() {
  _turn_timer->setInterval(0);
  const std::chrono::nanoseconds started = _turn_clock();
  const std::chrono::nanoseconds budget = TURN_BUDGET;
  if (_rows_may_be_built()) {
    const bool updates_wait = !_pending_update_order.empty();
    const std::chrono::nanoseconds rows_budget = updates_wait ? budget / 2 : budget;
    task_list->build_waiting_rows(std::chrono::duration_cast<std::chrono::microseconds>(rows_budget));
  }
  if (!_pending_update_order.empty() || _account_view_waiting) _apply_task_updates(started + budget);
  if (!_pending_update_order.empty() || _rows_may_be_built()) _schedule_turn();
}

void MainWindow::_show_task_row(const TaskView& view, bool in_pieces) {
  task_list->update_task(view, in_pieces);
  if (in_pieces) _schedule_turn();
}

bool MainWindow::_rows_may_be_built() const {
  // The first paint schedules the next turn.
  return task_list->rows_waiting() && !(_awaiting_first_paint && isVisible());
}

void MainWindow::_schedule_turn() {
  if (!_turn_timer->isActive()) _turn_timer->start();
}

void MainWindow::_flush_task_rows() { task_list->complete_rows(); }

bool MainWindow::task_rows_pending() const { return task_list->rows_waiting(); }

void MainWindow::_update_workspace_density() {
  const int input_index = _body_layout->indexOf(material_input);
  const int list_index = _body_layout->indexOf(task_panel);
  const bool has_tasks = !_tasks.empty();
  if (input_index >= 0) _body_layout->setStretch(input_index, has_tasks ? 2 : 3);
  if (list_index >= 0) _body_layout->setStretch(list_index, has_tasks ? 3 : 2);
  _body_layout->invalidate();
}

void MainWindow::_show_task_detail(const QString& task_id) {
  const auto task = this->task(task_id);
  if (!task) return;
  _flush_task_rows();
  detail_drawer->set_task(*task);
  _position_detail_drawer();
  detail_drawer->show();
  detail_drawer->raise();
}

void MainWindow::_position_detail_drawer() {
  const int width = std::min(420, std::max(360, body->width() - 80));
  const int height = std::max(360, body->height() - bottom_action_bar->height() - 24);
  detail_drawer->setGeometry(body->width() - width - 12, 12, width, height);
}

void MainWindow::_retry_task(const QString& task_id) {
  _flush_task_rows();
  _service_retry(to_utf8(task_id));
}

void MainWindow::_confirm_clear_history() {
  if (_ask_yes_no(QStringLiteral("清除本地历史"), QStringLiteral("确定删除当前设备上的所有任务历史吗？"))) {
    clear_local_history();
  }
}

void MainWindow::clear_local_history() {
  _current_batch_task_ids.clear();
  const std::vector<std::string> ids = _task_order;
  _forgotten_task_ids.insert(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    if (_service_holds(id)) _service_cancel(id);
  }
  _tasks.clear();
  _task_order.clear();
  _task_index.clear();
  _task_views.clear();
  _task_titles.clear();
  _next_task_sequence = 1;
  _show_waiting_account();
  // The list drops the rows still waiting with their tasks: nothing is left to build.
  task_list->set_tasks(_task_views);
  _update_workspace_density();
  activity_panel->set_tasks(_task_views);
  bool cleared = true;
  try {
    _history_writer->clear_now();
  } catch (...) {
    cleared = false;
  }
  detail_drawer->hide();
  if (cleared) {
    notice_label->setText(QStringLiteral("本地历史已清除"));
  } else {
    // The user asked for the file to go; say so when it stays.
    _history_warning_active = true;
    _set_notice(QString::fromUtf16(LOCAL_HISTORY_WARNING), ROLE_WARNING);
  }
  _refresh_metrics();
}

namespace {

bool has_video_suffix(const QString& name) {
  const QString suffix = file_suffix(name).toLower();
  for (std::string_view known : VIDEO_FILE_SUFFIXES) {
    if (suffix == QLatin1String(known.data(), static_cast<qsizetype>(known.size()))) return true;
  }
  return false;
}

}  // namespace

std::optional<QString> MainWindow::_local_video_path(const DownloadTask& task) {
  for (const std::string& entry : task.downloaded_files) {
    const QString name = qtext(fs::path(entry).filename().string());
    if (!name.isEmpty() && has_video_suffix(name)) return QDir(path_text(task.output_dir)).filePath(name);
  }
  return std::nullopt;
}

void MainWindow::_play_task_video(const QString& task_id) {
  const auto task = this->task(task_id);
  std::optional<QString> path;
  if (task) path = _local_video_path(*task);
  if (!path || !QFileInfo(*path).isFile()) {
    _set_notice(QStringLiteral("本地视频文件已被移动或删除"), ROLE_WARNING);
    return;
  }
  // What is opened is what the link points to, so it must itself be a regular video file;
  // a link named "x.mp4" that leads to a program is refused.
  // The canonical name holds no link any more: a regular file, nothing else.
  const QFileInfo target(QFileInfo(*path).canonicalFilePath());
  if (target.filePath().isEmpty() || !has_video_suffix(target.fileName()) || !target.isFile() || target.isSymLink()) {
    _set_notice(QStringLiteral("本地视频文件已被移动或删除"), ROLE_WARNING);
    return;
  }
  bool opened = false;
  try {
    opened = _open_url(QUrl::fromLocalFile(target.filePath()));
  } catch (...) {
    opened = false;
  }
  if (!opened) _set_notice(QStringLiteral("无法启动系统播放器，请检查视频文件关联设置"), ROLE_ERROR);
}

void MainWindow::_open_task_location(const QString& task_id) {
  const auto task = this->task(task_id);
  if (!task) return;
  _open_directory(path_text(task->output_dir));
}

void MainWindow::_open_directory(const QString& path) {
  bool opened = false;
  if (usable_output_folder(path) && QDir().mkpath(path) && QFileInfo(path).isDir()) {
    opened = _open_url(QUrl::fromLocalFile(path));
  }
  if (!opened) _set_notice(message_of(domain::ErrorCode::LOCAL_STORAGE_ERROR), ROLE_ERROR);
}

void MainWindow::_persist_history() {
  HistoryWriter::Snapshot newest_first;
  newest_first.reserve(_task_order.size());
  for (auto it = _task_order.rbegin(); it != _task_order.rend(); ++it) newest_first.push_back(_tasks.at(*it));
  _history_writer->submit(std::move(newest_first));
}

void MainWindow::_on_history_written(bool ok) {
  if (!ok) {
    _history_warning_active = true;
    _set_notice(QString::fromUtf16(LOCAL_HISTORY_WARNING), ROLE_WARNING);
    return;
  }
  if (!_history_warning_active) return;
  _history_warning_active = false;
  if (_current_batch_active()) {
    _set_notice(QStringLiteral("任务执行中，本地任务记录已恢复保存"), ROLE_SUCCESS);
  } else {
    _set_notice(READY_NOTICE, ROLE_MUTED);
  }
}

void MainWindow::_remember_output_directory(const QString& output_dir) {
  // An empty or relative folder would be kept as the working folder of some later run.
  if (!usable_output_folder(output_dir)) return;
  try {
    preferences_store.save_output_dir(to_path(output_dir));
  } catch (...) {
    // A preference that cannot be kept is no reason to bother the user.
  }
}

}  // namespace velko::ui
