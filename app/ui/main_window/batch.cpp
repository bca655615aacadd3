// Batch submission: the checks in their fixed order, the output folder, the hand-over to the
// task service, and the window's view of the running batch.

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QCheckBox>
#include <QTimer>

#include <algorithm>

#include "app/services/material_validation.h"
#include "app/services/mock_task_service.h"
#include "app/services/task_service.h"
#include "app/ui/main_window/internal.h"
#include "app/ui/widget_support.h"
#include "app/ui/widgets/ai_activity.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/quota_cards.h"

namespace velko::ui {

using models::DownloadTask;
using models::TaskStatus;
using namespace main_window;

namespace {

// Needs at least one number, which the caller checks. One number gets the longer advice; 2 and 5
// are joined as 第 2、5 条.
QString link_notice(const std::vector<int>& numbers) {
  QStringList parts;
  for (int n : numbers) parts << QString::number(n);
  if (numbers.size() == 1) {
    return QStringLiteral("第 ") + parts.front() +
           QStringLiteral(" 条素材未识别到有效链接，请粘贴视频分享链接或包含链接的完整文案");
  }
  return QStringLiteral("第 ") + parts.join(QStringLiteral("、")) + QStringLiteral(" 条素材未识别到有效链接，请检查后重新提交");
}

}  // namespace

// Each check that fails sets its notice and returns, so no task exists until all have passed. The
// checks on the input and the account come before the folder, because that step can create
// directories on disk.
void MainWindow::_process_materials() {
  // Judge the batch on the tasks' latest states.
  _flush_task_updates();
  const QString warning = ROLE_WARNING;
  if (_current_batch_active()) {
    _set_notice(QStringLiteral("当前批次任务执行中，请等待完成"), warning);
    return;
  }
  const QStringList items = material_input->material_items();
  if (items.isEmpty()) {
    _set_notice(QStringLiteral("请先粘贴需要处理的素材内容"), warning);
    return;
  }
  if (items.size() > services::MAX_BATCH_ITEMS) {
    _set_notice(QStringLiteral("单次最多处理 ") + QString::number(services::MAX_BATCH_ITEMS) +
                    QStringLiteral(" 条素材，请分批提交"),
                warning);
    return;
  }
  for (const QString& item : items) {
    // Code points, not UTF-16 units.
    if (static_cast<std::size_t>(item.toUcs4().size()) > services::MAX_MATERIAL_CHARS) {
      _set_notice(QStringLiteral("单条素材内容过长，请只保留分享内容或链接"), warning);
      return;
    }
  }
  const std::optional<QString> prefix = material_input->filename_prefix();
  // An empty prefix is asked about before the character check, so that it gets its own notice.
  if (material_input->filename_prefix_checkbox->isChecked() && prefix && prefix->isEmpty()) {
    _set_notice(QStringLiteral("请输入批量文件前缀名"), warning);
    return;
  }
  if (material_input->filename_prefix_checkbox->isChecked() && !material_input->has_valid_filename_prefix()) {
    _set_notice(QStringLiteral("文件前缀仅支持中文、英文字母和数字"), warning);
    return;
  }
  std::vector<std::string> utf8_items;
  utf8_items.reserve(static_cast<std::size_t>(items.size()));
  for (const QString& item : items) utf8_items.push_back(to_utf8(item));
  const std::vector<int> invalid = services::invalid_material_numbers(utf8_items);
  if (!invalid.empty()) {
    _set_notice(link_notice(invalid), warning);
    return;
  }
  if (!_account.is_authorized_preview()) {
    _set_notice(QStringLiteral("当前 AI 分析权益不可用，请登录或订阅后重试"), warning);
    return;
  }

  const QString output_dir = material_input->output_path();
  // The order counts: an unusable path never reaches mkpath. mkpath also succeeds for a folder
  // that already exists, so choosing an existing one is fine.
  if (!usable_output_folder(output_dir) || !QDir().mkpath(output_dir) || !QFileInfo(output_dir).isDir()) {
    _set_notice(message_of(domain::ErrorCode::LOCAL_STORAGE_ERROR), ROLE_ERROR);
    return;
  }
  // Remembered only now, so a folder that failed the check does not replace the earlier choice.
  _remember_output_directory(output_dir);

  std::string material_text;
  for (std::size_t i = 0; i < utf8_items.size(); ++i) {
    if (i) material_text += '\n';
    material_text += utf8_items[i];
  }
  std::optional<std::string> utf8_prefix;
  if (prefix) utf8_prefix = to_utf8(*prefix);
  const std::filesystem::path folder = to_path(output_dir);

  std::vector<std::string> created_ids;
  // The destructor ends the creation on both roads, so an exception cannot leave _creating_batch
  // set. It brings density, panel and metrics up to date once for the whole batch. On a
  // ClientError it runs before the catch body, so the error notice is set after that refresh.
  struct BatchCreation {
    MainWindow& window;
    explicit BatchCreation(MainWindow& w) : window(w) { window._creating_batch = true; }
    ~BatchCreation() {
      window._creating_batch = false;
      window._update_workspace_density();
      window.activity_panel->set_tasks(window._task_views);
      window._refresh_metrics();
    }
  };
  try {
    const BatchCreation creation(*this);
    if (_functional_tasks) {
      const std::vector<DownloadTask> created = _functional_tasks->create_tasks(
          material_text, folder, {.filename_prefix = utf8_prefix, .sequence_start = _next_task_sequence});
      for (const DownloadTask& task : created) created_ids.push_back(task.id);
    } else if (_demo_tasks) {
      for (DownloadTask* task : _demo_tasks->create_tasks(material_text, folder, utf8_prefix, _next_task_sequence)) {
        created_ids.push_back(task->id);
      }
    }
  } catch (const domain::ClientError& error) {
    _set_notice(message_of(error.code()), ROLE_ERROR);
    return;
  }

  // Replaced only after creation succeeded. It must follow the end of BatchCreation too: the
  // _refresh_metrics there empties this set when no earlier batch task is active, and would take
  // the new ids for such a batch.
  _current_batch_task_ids.clear();
  _current_batch_task_ids.insert(created_ids.begin(), created_ids.end());
  _refresh_metrics();
  if (_functional_tasks) _functional_tasks->start_all(created_ids);
  if (_demo_tasks) _demo_tasks->start_all(created_ids);
  // Cleared only once the tasks are created and started; after a ClientError the user's text is
  // still there to submit again.
  material_input->text_edit->clear();
  _set_notice(QStringLiteral("AI已接收 ") + QString::number(created_ids.size()) + QStringLiteral(" 条素材，正在智能分析"),
              ROLE_SUCCESS);
  _persist_history();
  _turn_timer->start(PRESS_PAINT_WAIT);
}

// An id whose task has left _tasks does not count as active, so removed tasks cannot hold the
// batch open.
bool MainWindow::_current_batch_active() const {
  for (const std::string& id : _current_batch_task_ids) {
    const auto it = _tasks.find(id);
    if (it != _tasks.end() && it->second->is_active()) return true;
  }
  return false;
}

// The counts cover all tasks in _tasks, the progress bar only the current batch. Progress of 100,
// 50 and 0 gives 150 / 3 = 50. Tasks gone from _tasks are left out of both sum and divisor:
// without the third, it is 150 / 2 = 75.
void MainWindow::_refresh_metrics() {
  long long processed = 0;
  long long active = 0;
  for (const auto& [id, task] : _tasks) {
    if (task->status == TaskStatus::COMPLETED) ++processed;
    if (task->is_active()) ++active;
  }
  quota_cards->set_metrics(_account.remaining, processed, active);

  long long held = 0;
  long long sum = 0;
  bool batch_active = false;
  for (const std::string& id : _current_batch_task_ids) {
    const auto it = _tasks.find(id);
    if (it == _tasks.end()) continue;
    ++held;
    sum += std::clamp(it->second->progress, 0, 100);
    batch_active = batch_active || it->second->is_active();
  }
  if (batch_active) {
    // An active batch has at least one task held, so the divisor cannot be zero here.
    set_progress_value(aggregate_progress, static_cast<int>(sum / held));
  } else {
    // With no task active the batch is over. Its ids go before _sync_primary_action below, and a
    // finished task that becomes active again later no longer brings the batch bar back.
    _current_batch_task_ids.clear();
    set_progress_value(aggregate_progress, 0);
  }
  aggregate_progress->setVisible(batch_active);
  _sync_primary_action();
}

// The input lock and the button text follow the batch alone. The button also needs an idle account
// and a usable entitlement, so during an account call the input is not locked by this method but
// cannot be submitted.
void MainWindow::_sync_primary_action() {
  const bool batch_active = _current_batch_active();
  material_input->set_batch_locked(batch_active);
  material_input->primary_button->setText(
      QString::fromUtf16(batch_active ? BATCH_ACTIVE_ACTION_TEXT : PRIMARY_ACTION_TEXT));
  material_input->primary_button->setEnabled(!_account_busy && _account.is_authorized_preview() && !batch_active);
}

void MainWindow::_set_notice(const QString& text, const QString& role) {
  // A quota update taken in before this notice shows its own first, as it did when it came:
  // this one then replaces it.
  _show_waiting_account();
  // The waiting account's notice comes through this same method. That inner call finds the flag
  // already cleared and ends, so its text is written first and this one over it.
  set_text(notice_label, text);
  set_style_property(notice_label, "role", role);
}

}  // namespace velko::ui
