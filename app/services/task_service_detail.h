#pragma once

// The task service's private per-task state, shared by its three source files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/domain/event_flag.h"
#include "app/domain/recovery.h"
#include "app/domain/secrets.h"
#include "app/models/task_state.h"

namespace velko::services::detail {

// What a task needs at run time but never shows.
struct TaskRuntime {
  std::string material;
  std::optional<domain::RecoveryOwner> owner;
  bool use_analysis_title = false;
  std::optional<domain::RecoveryRecord> recovery_record;
  bool recovering = false;
  // The keep-record flag: a stop while it is set leaves the record, the content and the
  // partial files for a retry. Shared with the transfer, which keeps its partial then.
  std::shared_ptr<EventFlag> preserve_recovery = std::make_shared<EventFlag>();
  // The retry waiting for the old run to end, by number; 0 when none. A later stop drops it.
  std::uint64_t pending_restart = 0;
  std::uint64_t restarts_asked = 0;
  std::optional<domain::TransferTicket> recovery_ticket;
  std::shared_ptr<EventFlag> pause_event = std::make_shared<EventFlag>();
  std::shared_ptr<EventFlag> cancel_event = std::make_shared<EventFlag>();
  // Finished files of this task by video candidate id, in the order they were recorded.
  std::vector<std::pair<std::string, std::filesystem::path>> completed_resources;
  std::shared_ptr<EventFlag> batch_predecessor_response;
  std::shared_ptr<EventFlag> batch_response_event;
  bool batch_request_started = false;
  bool batch_response_released = false;
};

// One live task with its runtime. The lock guards both; it is recursive so that a receiver
// connected directly on a worker may read the task back while the copy is being published.
struct TaskSlot {
  TaskSlot(models::DownloadTask t, TaskRuntime rt) : task(std::move(t)), runtime(std::move(rt)) {}
  mutable std::recursive_mutex mutex;
  models::DownloadTask task;
  TaskRuntime runtime;
};

// The file-name stem of a task without one: the title's trailing digits (leading zeros
// dropped, any script's digits read by value), else "download".
std::string filename_stem_from_title(std::string_view title);
// The stem the task's download is asked to publish under; its partials are discarded with the
// same stem.
std::string download_filename_stem(const models::DownloadTask& task);
// White-space runs to one blank, trimmed, at most 180 characters; may be empty.
std::string normalized_analysis_title(std::string_view title);
// "0 B", "1023 B", "2 KB", "1.0 MB", "1.0 GB": half to even on the binary value.
std::string format_downloaded_size(long long byte_count);
// The AI-stage pause: the source's value clamped to 1..5 s; 1 s for anything unusable.
double ai_pause_seconds(const std::function<double()>& source);
// Not finite: 2.0; negative: 0.0.
double normalized_spacing(double seconds);
void append_timeline(models::DownloadTask& task, std::string message);

// Raised by a worker's cancellation checks. Deliberately no std::exception: no generic
// handler on the way (the download manager's included) may take it for a failure.
struct Cancelled {};

// Releases the task's batch turn once. Call with the slot's lock held.
inline void release_batch_response_locked(TaskRuntime& runtime) {
  if (runtime.batch_response_released) return;
  runtime.batch_response_released = true;
  if (runtime.batch_response_event) runtime.batch_response_event->set();
}

inline void clear_batch_pacing_locked(TaskRuntime& runtime) {
  release_batch_response_locked(runtime);
  runtime.batch_predecessor_response.reset();
  runtime.batch_response_event.reset();
  runtime.batch_request_started = false;
  runtime.batch_response_released = false;
}

// The user's cancel reached this task: its record and partial files are already gone.
inline bool user_cancelled_locked(const TaskSlot& slot) {
  return slot.task.status == models::TaskStatus::CANCELLED ||
         (slot.runtime.cancel_event->is_set() && !slot.runtime.preserve_recovery->is_set());
}

// A stage step makes the task active again; a pause asked for before this run reached its
// download (the stage shown was still the last run's) is dropped with it, or the download
// would be held while the task shows as running, out of reach of resume.
// A task the user cancelled since the last check is never made active again: a suspension
// or shut-down reaching it then would end it retryable with its record already gone.
inline void enter_stage_locked(TaskSlot& slot, models::TaskStage stage) {
  if (slot.task.status == models::TaskStatus::CANCELLED) throw Cancelled{};
  slot.task.set_stage(stage);
  if (stage != models::TaskStage::COMPLETED) slot.runtime.pause_event->clear();
}

inline void wipe_content_locked(TaskRuntime& runtime) {
  runtime.material.clear();
  runtime.recovery_ticket.reset();
}

}  // namespace velko::services::detail
