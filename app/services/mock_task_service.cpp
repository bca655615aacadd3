/*
 * Plays a scripted task life for the demo. create_tasks turns each material line into an entry in
 * a map, with a separate id list for the order; start gives the entry a repeating timer, and each
 * timeout calls advance, which moves the task one step and returns false when the timer should
 * stop. Pausing and cancelling set a status that advance refuses and also stop the timer. The
 * entry's two counters hold the position in the script, so a paused task goes on where it stopped.
 */
#include "app/services/mock_task_service.h"

#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "app/domain/decimal.h"
#include "app/domain/text.h"
#include "app/services/material_validation.h"

namespace velko::services {
namespace {

using models::DownloadTask;
using models::TaskStage;
using models::TaskStatus;

// The playing order: stage_index walks this array, so a stage's place here decides when it is
// shown.
constexpr std::array<TaskStage, 11> STAGES = {
    TaskStage::READING,    TaskStage::RECOGNIZING, TaskStage::ANALYZING, TaskStage::MATCHING,
    TaskStage::MATCHED,    TaskStage::OPTIMIZING,  TaskStage::DELIVERING, TaskStage::PREPARING,
    TaskStage::DOWNLOADING, TaskStage::VERIFYING,  TaskStage::COMPLETED,
};
// Indexed by download_index; the array's size decides how many ticks take the download branch of
// advance.
constexpr std::array<int, 6> DOWNLOAD_PROGRESS = {12, 29, 47, 68, 84, 96};

// The width is a minimum: 7 gives "07", 120 stays "120".
std::string two_digit_title(std::size_t number) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02zu", number);
  return std::string("AI智能素材 ") + buffer;
}

std::string one_decimal(double value) { return decimal::format_fixed(value, 1); }

}  // namespace

MockTaskService::MockTaskService(int step_interval_ms_, QObject* parent)
    : QObject(parent), step_interval_ms(step_interval_ms_) {}

MockTaskService::~MockTaskService() = default;

// The map keeps ownership. Callers borrow the pointer and get null for an unknown id, which the
// control methods treat as nothing to do.
MockTaskService::Entry* MockTaskService::_find(const std::string& task_id) const {
  const auto it = _entries.find(task_id);
  return it == _entries.end() ? nullptr : it->second.get();
}

bool MockTaskService::holds_task(const std::string& task_id) const {
  return _find(task_id) != nullptr;
}

DownloadTask* MockTaskService::task(const std::string& task_id) const {
  Entry* entry = _find(task_id);
  return entry ? entry->task.get() : nullptr;
}

std::vector<DownloadTask*> MockTaskService::tasks() const {
  std::vector<DownloadTask*> out;
  out.reserve(_order.size());
  // at() throws for an id without an entry; create_tasks fills both containers and nothing here
  // removes from either.
  for (const auto& id : _order) out.push_back(_entries.at(id)->task.get());
  return out;
}

int MockTaskService::_progress_for(TaskStage stage) {
  switch (stage) {
    case TaskStage::READING: return 3;
    case TaskStage::RECOGNIZING: return 8;
    case TaskStage::ANALYZING: return 14;
    case TaskStage::MATCHING: return 21;
    case TaskStage::MATCHED: return 28;
    case TaskStage::OPTIMIZING: return 34;
    case TaskStage::DELIVERING: return 40;
    case TaskStage::PREPARING: return 44;
    case TaskStage::DOWNLOADING: return 48;
    case TaskStage::VERIFYING: return 98;
    case TaskStage::COMPLETED: return 100;
  }
  return 0;
}

models::TaskTimelineEntry MockTaskService::_timeline(const std::string& message) {
  return models::TaskTimelineEntry{DownloadTask::_clock(), message};
}

std::vector<DownloadTask*> MockTaskService::create_tasks(
    const std::string& material_text, const std::filesystem::path& output_dir,
    const std::optional<std::string>& filename_prefix, long long sequence_start) {
  std::vector<std::string> items;
  for (const auto& line : text::split_lines(material_text)) {
    std::string item = text::strip(line);
    // A blank line gives no task and uses up no number.
    if (!item.empty()) items.push_back(std::move(item));
  }
  const std::string prefix = text::strip(filename_prefix.value_or(std::string()));
  // A start below 1 counts as 1.
  const long long first_number = std::max(1LL, sequence_start);

  std::vector<DownloadTask*> created;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto entry = std::make_unique<Entry>();
    entry->task = std::make_unique<DownloadTask>(
        DownloadTask::demo_video(two_digit_title(i + 1), output_dir));
    DownloadTask& task = *entry->task;
    // Without a prefix the stems are numbered: a start of 5 gives 5, 6 and 7 for three materials.
    // A prefix is used unchanged for the whole batch.
    task.filename_stem =
        prefix.empty() ? std::to_string(static_cast<long long>(i) + first_number) : prefix;
    task.submitted_link = first_valid_link(items[i]);
    // 512 MiB for the first task and 128 MiB more for each next one, so the third gets 768 MiB.
    // The 64-bit type matters: the thirteenth reaches 2048 MiB, one byte more than a 32-bit int
    // can hold.
    task.total_bytes = (512 + 128 * static_cast<std::int64_t>(i)) * 1048576;

    const std::string id = task.id;
    _order.push_back(id);
    // Moving the entry leaves the task where it is on the heap, so `task` stays usable. The entry
    // is stored before the signal, so a directly connected slot can already look the task up or
    // start it.
    _entries[id] = std::move(entry);
    created.push_back(&task);
    emit task_created(task);
  }
  return created;
}

// Refuses only completed and cancelled tasks, so a paused or failed one becomes active again. The
// script position is left alone.
void MockTaskService::start(const std::string& task_id) {
  Entry* entry = _find(task_id);
  if (!entry) return;
  DownloadTask& task = *entry->task;
  if (task.status == TaskStatus::COMPLETED || task.status == TaskStatus::CANCELLED) return;
  if (!entry->timer) {
    entry->timer = new QTimer(this);
    entry->timer->setInterval(step_interval_ms);
    // The id is captured by value and the entry looked up again at each tick.
    connect(entry->timer, &QTimer::timeout, this, [this, task_id] {
      // Nothing may leave the event loop's handler; a step that fails stops its task.
      try {
        _on_timeout(task_id);
      } catch (...) {
        _stop_timer(task_id);
      }
    });
  }
  task.status = TaskStatus::ACTIVE;
  // Starting a running QTimer restarts its interval, so a second start delays the next step but
  // never doubles the ticks.
  entry->timer->start();
  emit task_updated(task);
}

void MockTaskService::start_all(const std::vector<std::string>& task_ids) {
  for (const auto& id : task_ids) start(id);
}

// Null pointers are skipped; the rest are started by id.
void MockTaskService::start_all(const std::vector<DownloadTask*>& list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const DownloadTask* t : list) {
    if (t) ids.push_back(t->id);
  }
  start_all(ids);
}

// Takes one step and returns true while more remain. It does not need the timer, and a queued task
// moves too.
bool MockTaskService::advance(const std::string& task_id) {
  Entry* entry = _find(task_id);
  if (!entry) return false;
  DownloadTask& task = *entry->task;
  if (task.status == TaskStatus::PAUSED || task.status == TaskStatus::COMPLETED ||
      task.status == TaskStatus::CANCELLED || task.status == TaskStatus::FAILED) {
    return false;
  }
  // COMPLETED returns below before the increment, so the index stays in range; the clamp keeps the
  // access valid regardless.
  const TaskStage stage = STAGES[std::min(entry->stage_index, STAGES.size() - 1)];
  if (stage == TaskStage::DOWNLOADING && entry->download_index < DOWNLOAD_PROGRESS.size()) {
    const std::size_t k = entry->download_index;
    const int p = DOWNLOAD_PROGRESS[k];
    // stage_index stays put during this branch; only the download counter moves.
    entry->download_index = k + 1;
    task.set_stage(TaskStage::DOWNLOADING);
    task.progress = p;
    // Worked example for the third step, k = 2: progress 47, speed 7.4 + 0.6 = 8.0 MB/s, 47 x 3.2
    // = 150.4 shown as 150 MB, and 18 - 6 = 12 seconds left.
    task.speed_text = one_decimal(7.4 + 0.3 * static_cast<double>(k)) + " MB/s";
    // Ties go to the even neighbour, as the rest of the program rounds.
    task.downloaded_text =
        std::to_string(static_cast<long long>(std::nearbyint(p * 3.2))) + " MB";
    task.eta_text = "剩余约 " +
                    std::to_string(std::max(1LL, 18 - 3 * static_cast<long long>(k))) + " 秒";
    emit task_updated(task);
    return true;
  }
  task.set_stage(stage);
  task.progress = _progress_for(stage);
  emit task_updated(task);
  // The timer is stopped here as well as in _on_timeout, because a direct caller of advance may
  // take the last step while the timer runs.
  if (stage == TaskStage::COMPLETED) {
    _stop_timer(task_id);
    return false;
  }
  entry->stage_index += 1;
  return true;
}

void MockTaskService::_on_timeout(const std::string& task_id) {
  if (!advance(task_id)) _stop_timer(task_id);
}

// Does nothing for a task never started, whose timer is still null. The stopped timer is kept for
// the next start.
void MockTaskService::_stop_timer(const std::string& task_id) {
  Entry* entry = _find(task_id);
  if (entry && entry->timer) entry->timer->stop();
}

void MockTaskService::pause(const std::string& task_id) {
  Entry* entry = _find(task_id);
  if (!entry) return;
  DownloadTask& task = *entry->task;
  // A queued task can be paused before its first start; any other status makes the call a no-op.
  if (task.status != TaskStatus::ACTIVE && task.status != TaskStatus::QUEUED) return;
  task.status = TaskStatus::PAUSED;
  _stop_timer(task_id);
  task.timeline.push_back(_timeline("下载已暂停"));
  emit task_updated(task);
}

void MockTaskService::resume(const std::string& task_id) {
  Entry* entry = _find(task_id);
  if (!entry) return;
  DownloadTask& task = *entry->task;
  if (task.status != TaskStatus::PAUSED) return;
  task.status = TaskStatus::ACTIVE;
  task.timeline.push_back(_timeline("正在恢复下载"));
  // Listeners get two updates for one resume: this one and the one start emits.
  emit task_updated(task);
  start(task_id);
}

void MockTaskService::cancel(const std::string& task_id) {
  Entry* entry = _find(task_id);
  if (!entry) return;
  DownloadTask& task = *entry->task;
  task.status = TaskStatus::CANCELLED;
  task.timeline.push_back(_timeline("任务已取消"));
  _stop_timer(task_id);
  emit task_updated(task);
}

void MockTaskService::retry(const std::string& task_id) {
  Entry* entry = _find(task_id);
  if (!entry) return;
  DownloadTask& task = *entry->task;
  task.error_message.clear();
  // Must precede start, which turns away completed and cancelled tasks.
  task.status = TaskStatus::ACTIVE;
  task.progress = 0;
  // Index 1 is RECOGNIZING, so a retry skips READING. The stage is shown at once, and the first
  // tick enters it again and sets progress to 8.
  entry->stage_index = 1;
  entry->download_index = 0;
  task.set_stage(TaskStage::RECOGNIZING);
  emit task_updated(task);
  start(task_id);
}

void MockTaskService::inject_failure(const std::string& task_id) {
  Entry* entry = _find(task_id);
  if (!entry) return;
  DownloadTask& task = *entry->task;
  task.set_failed("当前资源暂不可用，请稍后重试", "");
  _stop_timer(task_id);
  emit task_updated(task);
}

}  // namespace velko::services
