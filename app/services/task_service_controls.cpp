// The controls on existing tasks (GUI thread), the end of a stopped run, and shut-down.

#include <chrono>
#include <utility>

#include "app/services/task_service.h"
#include "app/services/task_service_detail.h"

namespace velko::services {

using domain::ErrorCode;
using models::DownloadTask;
using models::TaskStage;
using models::TaskStatus;

namespace {

std::string local_storage_code() { return std::string(domain::to_string(ErrorCode::LOCAL_STORAGE_ERROR)); }

// What a retry clears before the task queues again.
void reset_for_retry(DownloadTask& task) {
  task.error_message.clear();
  task.error_code.clear();
  task.downloaded_text.clear();
  task.can_retry = true;
  task.progress = 0;
  task.status = TaskStatus::QUEUED;
  task.stage = TaskStage::READING;
}

}  // namespace

void FunctionalTaskService::pause(const std::string& task_id) {
  const Slot slot = _lookup(task_id).slot;
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  DownloadTask& task = slot->task;
  if (task.stage != TaskStage::DOWNLOADING) return;
  // Only a download still running can be held; a run that already ended at this stage
  // would otherwise come back as a paused task without a worker.
  if (task.status != TaskStatus::ACTIVE && task.status != TaskStatus::QUEUED) return;
  slot->runtime.pause_event->set();
  task.status = TaskStatus::PAUSED;
  detail::append_timeline(task, "下载已暂停");
  _publish_locked(*slot);
}

void FunctionalTaskService::resume(const std::string& task_id) {
  const Slot slot = _lookup(task_id).slot;
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  DownloadTask& task = slot->task;
  if (task.status != TaskStatus::PAUSED) return;
  slot->runtime.pause_event->clear();
  task.status = TaskStatus::ACTIVE;
  detail::append_timeline(task, "正在恢复下载");
  _publish_locked(*slot);
}

void FunctionalTaskService::cancel(const std::string& task_id) {
  Lookup found = _lookup(task_id);
  const Slot& slot = found.slot;
  if (!slot) return;
  std::filesystem::path output_dir;
  std::string stem;
  {
    std::lock_guard lock(slot->mutex);
    DownloadTask& task = slot->task;
    if (task.status == TaskStatus::COMPLETED || task.status == TaskStatus::CANCELLED) return;
    slot->runtime.preserve_recovery->clear();
    slot->runtime.pending_restart = 0;
    slot->runtime.cancel_event->set();
    slot->runtime.pause_event->clear();
    // Cancelled at once, so a restart chained to a withdrawn run (below) refuses it.
    task.status = TaskStatus::CANCELLED;
    task.can_retry = false;
    output_dir = task.output_dir;
    stem = detail::download_filename_stem(task);
  }
  // Withdrawing a queued run may run its done callbacks: no task lock held here.
  const bool no_worker = !found.handle.valid() || found.handle.done() || found.handle.cancel();
  if (no_worker) {
    std::lock_guard lock(slot->mutex);
    detail::wipe_content_locked(slot->runtime);
    detail::release_batch_response_locked(slot->runtime);
  }
  _forget_for_good(output_dir, task_id, stem);
  std::lock_guard lock(slot->mutex);
  detail::append_timeline(slot->task, "任务已取消");
  _publish_locked(*slot);
}

void FunctionalTaskService::retry(const std::string& task_id) {
  Lookup found = _lookup(task_id);
  const Slot& slot = found.slot;
  if (!slot) return;
  bool previous_run_active = false;
  std::uint64_t restart = 0;
  {
    std::lock_guard lock(slot->mutex);
    DownloadTask& task = slot->task;
    detail::TaskRuntime& runtime = slot->runtime;
    if (task.status != TaskStatus::FAILED || !task.can_retry) return;
    if (runtime.material.empty() && !runtime.recovery_ticket) {
      task.can_retry = false;
      task.set_failed(std::string(CONTENT_GONE_MESSAGE), "");
      _publish_locked(*slot);
      return;
    }
    if (!_owner_matches(runtime.owner)) {
      task.set_failed(std::string(OWNER_MISMATCH_MESSAGE), local_storage_code());
      task.can_retry = true;
      _publish_locked(*slot);
      return;
    }
    runtime.recovering = task.error_code == local_storage_code();
    previous_run_active = found.handle.valid() && !found.handle.done();
    // A run still stopping after a suspension must end on the road that keeps the record;
    // the flag is cleared once it has ended (below).
    if (!previous_run_active) runtime.preserve_recovery->clear();
    if (previous_run_active) restart = runtime.pending_restart = ++runtime.restarts_asked;
    detail::clear_batch_pacing_locked(runtime);
    reset_for_retry(task);
  }
  if (previous_run_active) {
    found.handle.add_done_callback([this, task_id, restart] { _restart_after_previous_run(task_id, restart); });
    return;
  }
  start(task_id);
}

void FunctionalTaskService::_restart_after_previous_run(const std::string& task_id, std::uint64_t restart) {
  // Held through the start, so a shut-down is either seen here or finds the new run.
  std::lock_guard service_lock(_lock);
  if (_shutting_down) return;
  const Lookup found = _lookup(task_id);
  const Slot& slot = found.slot;
  if (!slot) return;
  // A second retry's callback finds the first one's run going: that run is the restart.
  if (found.handle.valid() && !found.handle.done()) return;
  {
    std::lock_guard lock(slot->mutex);
    DownloadTask& task = slot->task;
    detail::TaskRuntime& runtime = slot->runtime;
    // Suspended, cancelled or shut down again since this retry: the restart went with it.
    if (runtime.pending_restart != restart) return;
    runtime.pending_restart = 0;
    if (task.status == TaskStatus::COMPLETED || task.status == TaskStatus::CANCELLED) return;
    // The old run ended its own way after the retry was asked for: a failure that cannot be
    // retried stands.
    if (task.status == TaskStatus::FAILED && !task.can_retry) return;
    if (runtime.material.empty() && !runtime.recovery_ticket) return;
    runtime.preserve_recovery->clear();
    detail::clear_batch_pacing_locked(runtime);
    reset_for_retry(task);
  }
  start(task_id);
}

namespace {

// The stop of an account change: the run ends keeping the record. Call with the slot's lock.
void stop_keeping_record_locked(detail::TaskRuntime& runtime) {
  runtime.preserve_recovery->set();
  runtime.pending_restart = 0;
  runtime.cancel_event->set();
  runtime.pause_event->clear();
}

}  // namespace

void FunctionalTaskService::suspend_for_account_change(const std::string& task_id) {
  const Slot slot = _lookup(task_id).slot;
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  DownloadTask& task = slot->task;
  if (!task.is_active()) return;
  stop_keeping_record_locked(slot->runtime);
  task.set_failed(std::string(OWNER_MISMATCH_MESSAGE), local_storage_code());
  task.can_retry = true;
  _publish_locked(*slot);
}

void FunctionalTaskService::suspend_for_account_change(const std::vector<std::string>& task_ids) {
  // Every run is stopped before any is published: a worker that one stop frees never takes
  // up another of these tasks that is still waiting in the pool.
  std::vector<Slot> stopped;
  for (const std::string& task_id : task_ids) {
    const Slot slot = _lookup(task_id).slot;
    if (!slot) continue;
    std::lock_guard lock(slot->mutex);
    if (!slot->task.is_active()) continue;
    stop_keeping_record_locked(slot->runtime);
    stopped.push_back(slot);
  }
  for (const Slot& slot : stopped) {
    std::lock_guard lock(slot->mutex);
    DownloadTask& task = slot->task;
    // Its run may already have ended on the road that keeps the record; that text stands.
    if (!task.is_active()) continue;
    task.set_failed(std::string(OWNER_MISMATCH_MESSAGE), local_storage_code());
    task.can_retry = true;
    _publish_locked(*slot);
  }
}

void FunctionalTaskService::forget_ephemeral(const std::string& task_id) {
  const Slot slot = _lookup(task_id).slot;
  std::optional<std::filesystem::path> output_dir;
  std::string stem;
  if (slot) {
    std::lock_guard lock(slot->mutex);
    detail::wipe_content_locked(slot->runtime);
    output_dir = slot->task.output_dir;
    stem = detail::download_filename_stem(slot->task);
  }
  _delete_recovery(task_id);
  if (output_dir) _discard_partial(*output_dir, task_id, stem);
}

bool FunctionalTaskService::wait_for_idle(std::optional<double> timeout_seconds) {
  std::vector<RunHandle> handles;
  {
    std::lock_guard lock(_lock);
    for (const auto& [id, handle] : _futures) handles.push_back(handle);
  }
  if (handles.empty()) return true;
  if (!timeout_seconds) {
    for (const RunHandle& handle : handles) handle.wait();
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, *timeout_seconds)));
  bool all_done = true;
  for (const RunHandle& handle : handles) all_done = handle.wait_until(deadline) && all_done;
  return all_done;
}

void FunctionalTaskService::_finish_cancelled(const Slot& slot,
                                              const std::optional<domain::AnalysisResult>& analysis) {
  bool nothing_published;
  {
    std::lock_guard lock(slot->mutex);
    nothing_published = slot->runtime.completed_resources.empty() && slot->task.downloaded_files.empty();
  }
  if (nothing_published) _release_analysis(slot, analysis);
  std::string task_id;
  std::filesystem::path output_dir;
  std::string stem;
  {
    std::lock_guard lock(slot->mutex);
    DownloadTask& task = slot->task;
    // A stop that keeps the record, unless the user cancelled first (the record is gone).
    if (slot->runtime.preserve_recovery->is_set() && !detail::user_cancelled_locked(*slot)) {
      task.set_failed(std::string(UNFINISHED_DOWNLOAD_MESSAGE), local_storage_code());
      task.can_retry = true;
      _publish_locked(*slot);
      return;
    }
    task.status = TaskStatus::CANCELLED;
    task.can_retry = false;
    detail::wipe_content_locked(slot->runtime);
    task_id = task.id;
    output_dir = task.output_dir;
    stem = detail::download_filename_stem(task);
  }
  _forget_for_good(output_dir, task_id, stem);
  std::lock_guard lock(slot->mutex);
  _publish_locked(*slot);
}

std::vector<RunHandle> FunctionalTaskService::shutdown(bool wait) {
  std::vector<Lookup> entries;
  std::vector<RunHandle> snapshot;
  {
    std::lock_guard lock(_lock);
    // First, so that no restart chained to a finishing run can slip past the pool's end.
    _shutting_down = true;
    for (const std::string& id : _order) {
      Lookup entry;
      entry.slot = _slots.at(id);
      if (auto it = _futures.find(id); it != _futures.end()) entry.handle = it->second;
      entries.push_back(std::move(entry));
    }
  }
  for (Lookup& entry : entries) {
    {
      std::lock_guard lock(entry.slot->mutex);
      entry.slot->runtime.preserve_recovery->set();
      entry.slot->runtime.pending_restart = 0;
      entry.slot->runtime.cancel_event->set();
      entry.slot->runtime.pause_event->clear();
    }
    if (!entry.handle.valid() || entry.handle.done() || entry.handle.cancel()) {
      std::lock_guard lock(entry.slot->mutex);
      detail::wipe_content_locked(entry.slot->runtime);
      detail::release_batch_response_locked(entry.slot->runtime);
    }
  }
  {
    std::lock_guard lock(_lock);
    for (const std::string& id : _order) {
      if (auto it = _futures.find(id); it != _futures.end()) snapshot.push_back(it->second);
    }
  }
  _executor->shutdown(wait, true);
  if (wait) {
    for (Lookup& entry : entries) {
      std::lock_guard lock(entry.slot->mutex);
      detail::wipe_content_locked(entry.slot->runtime);
    }
  }
  return snapshot;
}

}  // namespace velko::services
