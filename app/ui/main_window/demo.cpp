// The demo mode: preview scenarios of the account and three sample tasks.

#include <QLabel>

#include "app/services/mock_account_service.h"
#include "app/services/mock_task_service.h"
#include "app/services/task_service.h"
#include "app/ui/dialogs/scenario_dialog.h"
#include "app/ui/main_window/internal.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/material_input.h"

namespace velko::ui {

using models::AccountMode;
using models::DownloadTask;
using models::TaskStage;
using namespace main_window;

// The new account is stored first, since the button, the metrics and the notice are all worked out
// from _account.
void MainWindow::apply_account_scenario(const QString& scenario) {
  if (!_is_demo) return;
  _account = account_service->state(to_utf8(scenario));
  header->set_account(_account);
  _sync_primary_action();
  _refresh_metrics();
  _show_account_notice();
}

void MainWindow::_show_scenarios() {
  if (!_is_demo) return;
  ScenarioDialog dialog(this);
  // Connected before the dialog runs by either road, so a choice is applied while it is still
  // open. An option can stand in for the modal exec().
  connect(&dialog, &ScenarioDialog::scenario_selected, this,
          [this](const QString& key) { _guarded([&] { apply_account_scenario(key); }); });
  if (_options.run_scenario_dialog) {
    _options.run_scenario_dialog(dialog);
  } else {
    dialog.exec();
  }
}

// Adds samples only to an empty task list, so a second call does not double them.
void MainWindow::seed_review_tasks() {
  if (!_tasks.empty()) return;
  const std::string materials = "视频素材一\n视频素材二\n视频素材三";
  const std::filesystem::path folder = to_path(material_input->output_path());
  std::vector<DownloadTask*> live;
  std::vector<DownloadTask> copies;
  if (_demo_tasks) {
    live = _demo_tasks->create_tasks(materials, folder);
  } else if (_functional_tasks) {
    copies = _functional_tasks->create_tasks(materials, folder);
    // These pointers refer to elements of copies, so that vector must not grow afterwards. The
    // changes below reach the window through _on_task_updated.
    for (DownloadTask& task : copies) live.push_back(&task);
  }
  // The states are given by position, so exactly three tasks are needed. Without a task service
  // the list is empty and ends here.
  if (live.size() != 3) return;
  _current_batch_task_ids.clear();
  for (DownloadTask* task : live) _current_batch_task_ids.insert(task->id);
  live[0]->set_stage(TaskStage::DOWNLOADING);
  live[0]->progress = 68;
  live[0]->speed_text = "8.6 MB/s";
  live[0]->eta_text = "剩余约 12 秒";
  live[1]->set_stage(TaskStage::COMPLETED);
  live[2]->set_stage(TaskStage::MATCHING);
  for (DownloadTask* task : live) _on_task_updated(*task);
}

}  // namespace velko::ui
