// Starting tasks, batch pacing, the worker body and what every way out of it leaves behind.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "app/domain/decimal.h"
#include "app/services/quality_policy.h"
#include "app/services/task_service.h"
#include "app/services/task_service_detail.h"

namespace velko::services {

using domain::AnalysisResult;
using domain::ClientError;
using domain::ErrorCode;
using models::DownloadTask;
using models::TaskStage;
using models::TaskStatus;
using transfers::TransferFailureKind;

namespace detail {

// A negative count is shown as 0 B. The unit is picked before rounding, by the first threshold the
// count reaches: 1572864 is at least 1048576, so it is divided by that and becomes "1.5 MB", while
// 1023 stays in plain bytes.
std::string format_downloaded_size(long long byte_count) {
  const long long value = std::max(0LL, byte_count);
  if (value >= 1073741824LL) return decimal::format_fixed(static_cast<double>(value) / 1073741824.0, 1) + " GB";
  if (value >= 1048576LL) return decimal::format_fixed(static_cast<double>(value) / 1048576.0, 1) + " MB";
  if (value >= 1024LL) return decimal::format_fixed(static_cast<double>(value) / 1024.0, 0) + " KB";
  return std::to_string(value) + " B";
}

// An empty source throws when called, so it ends at 1 second like any other source that throws. Of
// usable values, 0.2 becomes 1, 3 stays 3 and 9 becomes 5.
double ai_pause_seconds(const std::function<double()>& source) {
  double seconds = 1.0;
  try {
    seconds = source();
  } catch (...) {
    seconds = 1.0;
  }
  // This has to come before the clamp, which would turn NaN or positive infinity into the longest
  // pause, 5 seconds, instead of 1.
  if (!std::isfinite(seconds)) seconds = 1.0;
  return std::max(1.0, std::min(5.0, seconds));
}
}  // namespace detail

namespace {

// The download moves the task's progress between these two values. The stages before it use 3 to
// 44, finished resources may lift it to 95, and verifying sets 98, so the bar does not run
// backwards when one phase hands over to the next.
constexpr int DOWNLOAD_PROGRESS_START = 45;
constexpr int DOWNLOAD_PROGRESS_END = 94;
constexpr std::chrono::milliseconds DOWNLOAD_UPDATE_INTERVAL{250};
// The longest a batch wait goes on before it looks at the task's cancellation again.
constexpr std::chrono::milliseconds POLL{50};

// Stages after which the worker pauses so that the step stays visible. Reading, preparing,
// downloading and the closing stages fall to the default and go on without a pause.
bool is_ai_delayed_stage(TaskStage stage) {
  switch (stage) {
    case TaskStage::RECOGNIZING:
    case TaskStage::ANALYZING:
    case TaskStage::MATCHING:
    case TaskStage::MATCHED:
    case TaskStage::OPTIMIZING:
    case TaskStage::DELIVERING:
      return true;
    default:
      return false;
  }
}

// Errors the user can put right outside the task, by signing in or obtaining quota for example.
// _on_client_error lets such a task be retried even if the error itself is not retryable, provided
// the content is still held.
bool is_manual_recovery_error(ErrorCode code) {
  return code == ErrorCode::AUTH_REQUIRED || code == ErrorCode::ACCOUNT_DISABLED ||
         code == ErrorCode::ENTITLEMENT_REQUIRED || code == ErrorCode::DAILY_QUOTA_EXHAUSTED;
}

// What the download receives: the videos alone.
AnalysisResult videos_only(const AnalysisResult& result) {
  // Works on a copy of the fields, so the caller's full result stays intact for its quotas and for
  // a later release by request id and receipt.
  AnalysisResult::Fields fields = result.fields();
  fields.kind = domain::MediaKind::VIDEO;
  fields.images.clear();
  return AnalysisResult(std::move(fields));
}

std::string code_text(ErrorCode code) { return std::string(domain::to_string(code)); }

// Call with the slot's lock. Both signs count: a suspension or shut-down sets the event without
// the CANCELLED status, while the user's cancel sets both.
bool is_cancelled_locked(const detail::TaskSlot& slot) {
  return slot.runtime.cancel_event->is_set() || slot.task.status == TaskStatus::CANCELLED;
}

// The exception unwinds the pipeline to _run, which ends the task through _finish_cancelled. The
// lock is given up before any handler runs.
void raise_if_cancelled(const detail::TaskSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (is_cancelled_locked(slot)) throw detail::Cancelled{};
}

bool is_cancelled(const detail::TaskSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return is_cancelled_locked(slot);
}

void release_batch_response(detail::TaskSlot& slot) {
  std::lock_guard lock(slot.mutex);
  detail::release_batch_response_locked(slot.runtime);
}

}  // namespace

// Only the ids are taken from these copies; the state that decides whether a task may start is
// read from the live slots.
void FunctionalTaskService::start_all(const std::vector<DownloadTask>& tasks) {
  std::vector<std::string> ids;
  for (const DownloadTask& task : tasks) ids.push_back(task.id);
  start_all(ids);
}

// Links the tasks into a chain in which each waits for the analysis answer of the one before it,
// then starts them in the same order. Tasks that cannot start are filtered out before the linking,
// since nobody would set their event: with A, B and C given and B completed, C waits for A.
void FunctionalTaskService::start_all(const std::vector<std::string>& task_ids) {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(_lock);
    std::vector<Slot> linked;
    for (const std::string& id : task_ids) {
      auto slot_it = _slots.find(id);
      if (slot_it == _slots.end()) continue;
      // A task whose run is still going keeps the events that run is using; replacing them here
      // would cut it off from its neighbours in an earlier batch.
      if (auto it = _futures.find(id); it != _futures.end() && !it->second.done()) continue;
      const Slot& slot = slot_it->second;
      std::lock_guard slot_lock(slot->mutex);
      if (slot->task.status == TaskStatus::COMPLETED || slot->task.status == TaskStatus::CANCELLED) continue;
      linked.push_back(slot);
    }
    // Null for the first task of the chain, which therefore asks for its analysis without waiting.
    std::shared_ptr<EventFlag> previous;
    for (const Slot& slot : linked) {
      auto own = std::make_shared<EventFlag>();
      std::lock_guard slot_lock(slot->mutex);
      // Both flags are reset together with the new events. A released flag left over from an
      // earlier run would make the release a no-op, and the next task would wait on an event that
      // is not set.
      slot->runtime.batch_predecessor_response = previous;
      slot->runtime.batch_response_event = own;
      slot->runtime.batch_request_started = false;
      slot->runtime.batch_response_released = false;
      previous = own;
      batch.push_back(slot->task.id);
    }
  }
  // The chain is complete before the first worker can run, so no worker sees half-linked pacing.
  // start checks each task again, because its state may have changed since the filter.
  for (const std::string& id : batch) start(id);
}

// Puts a task's run into the pool unless one is still going. The service lock is held from the
// check of _futures until the new handle is stored, so two callers cannot both submit a run for
// the same task.
void FunctionalTaskService::start(const std::string& task_id) {
  std::lock_guard lock(_lock);
  // Once shut-down has begun nothing starts again; the record stays for the next start.
  if (_shutting_down) return;
  auto slot_it = _slots.find(task_id);
  if (slot_it == _slots.end()) return;
  const Slot slot = slot_it->second;
  if (auto it = _futures.find(task_id); it != _futures.end() && !it->second.done()) return;
  {
    std::lock_guard slot_lock(slot->mutex);
    DownloadTask& task = slot->task;
    if (task.status == TaskStatus::COMPLETED || task.status == TaskStatus::CANCELLED) return;
    // The account is compared at each start, because another one may have signed in since the task
    // was created. The task fails but stays retryable for its own account.
    if (!_owner_matches(slot->runtime.owner)) {
      task.set_failed(std::string(OWNER_MISMATCH_MESSAGE), code_text(ErrorCode::LOCAL_STORAGE_ERROR));
      task.can_retry = true;
      _publish_locked(*slot);
      // This task will not ask for an analysis, so its turn is passed on here; otherwise the next
      // task in the batch would keep waiting for it.
      detail::release_batch_response_locked(slot->runtime);
      return;
    }
    // The events outlive a run. A cancel event left set by the last stop would end the new run at
    // its first check, and a pause event left set would hold its download.
    slot->runtime.cancel_event->clear();
    slot->runtime.pause_event->clear();
    task.status = TaskStatus::ACTIVE;
    _publish_locked(*slot);
  }
  // The slot is captured by copy because the worker runs after this function has returned.
  _futures[task_id] = _executor->submit([this, slot] { _run(slot); });
}

// Asks the gateway for the analysis, by ticket when the task has one and by its content otherwise.
// The pipeline calls it first, and the download calls it again through refresh_analysis. Only the
// first request of a paced run waits its turn and releases the next task; a refresh finds
// batch_request_started set and goes straight to the gateway.
domain::AnalysisResult FunctionalTaskService::_request_analysis(const Slot& slot) {
  bool initial;
  {
    std::lock_guard lock(slot->mutex);
    initial = !slot->runtime.batch_request_started;
  }
  if (initial) {
    _wait_for_batch_request_turn(slot);
    std::lock_guard lock(slot->mutex);
    slot->runtime.batch_request_started = true;
  }
  // The inputs are copied under the lock and the gateway is called without it, so pause, cancel
  // and readers are not blocked while the answer is awaited.
  std::string task_id, material;
  std::optional<domain::TransferTicket> ticket;
  {
    std::lock_guard lock(slot->mutex);
    task_id = slot->task.id;
    material = slot->runtime.material;
    ticket = slot->runtime.recovery_ticket;
  }
  const auto credential = _current_credential();
  try {
    AnalysisResult result =
        ticket ? _analysis_gateway->resume(task_id, _machine_digest, *ticket, _client_version, credential)
               : _analysis_gateway->analyze(task_id, _machine_digest, material, _client_version, credential);
    // The turn passes on with the answer, not with the end of the run, so the next task's analysis
    // can overlap this one's download.
    if (initial) release_batch_response(*slot);
    return result;
  } catch (...) {
    // A failed request releases the turn as well; one task's error must not hold up the rest of
    // the batch.
    if (initial) release_batch_response(*slot);
    throw;
  }
}

// Waits first for the predecessor's answer, then for the spacing, and throws Cancelled if the task
// is stopped in either phase. A task without a predecessor returns at once.
void FunctionalTaskService::_wait_for_batch_request_turn(const Slot& slot) {
  std::shared_ptr<EventFlag> predecessor, own_cancel;
  {
    std::lock_guard lock(slot->mutex);
    predecessor = slot->runtime.batch_predecessor_response;
    own_cancel = slot->runtime.cancel_event;
  }
  if (!predecessor) return;
  while (!predecessor->wait_for(POLL)) raise_if_cancelled(*slot);
  // The spacing counts from the moment this task sees its predecessor's answer.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(_batch_request_spacing_seconds));
  // With a spacing of 0.12 seconds the waits are about 50, 50 and 20 milliseconds. With zero
  // spacing the loop returns after one cancellation check.
  for (;;) {
    raise_if_cancelled(*slot);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    // Waiting on the task's own cancel event rather than sleeping lets a stop end the wait
    // immediately; the check at the top of the loop then throws.
    own_cancel->wait_for(std::min<std::chrono::steady_clock::duration>(POLL, left));
  }
}

// The worker body. The inner try sends each kind of failure to the handler that settles the task's
// final state, and the outer one catches what a handler itself throws.
void FunctionalTaskService::_run(const Slot& slot) {
  // Declared outside the try so that the handlers can still release an analysis obtained before
  // the pipeline failed.
  std::optional<AnalysisResult> analysis;
  try {
    try {
      _pipeline(slot, analysis);
    } catch (const detail::Cancelled&) {
      _finish_cancelled(slot, analysis);
    } catch (const ClientError& error) {
      _on_client_error(slot, analysis, error);
    } catch (const DownloadBatchFailure& failure) {
      _on_download_failure(slot, analysis, failure);
    } catch (...) {
      _on_unexpected_failure(slot, analysis);
    }
  } catch (...) {
    // A handler failed (an emission, memory): the task keeps what was set; nothing may
    // leave the worker.
  }
  // Covers the ways out that did not reach a release, such as a cancel while the task was still
  // waiting for its own turn. Without it the successor would go on waiting. After an earlier
  // release this does nothing.
  try {
    release_batch_response(*slot);
  } catch (...) {
  }
}

// Enters a stage, publishes it, then pauses if the stage calls for it. The lock is dropped before
// the pause, so the task can be read and cancelled meanwhile.
void FunctionalTaskService::_stage_step(const Slot& slot, TaskStage stage, int progress, bool check_before) {
  if (check_before) raise_if_cancelled(*slot);
  {
    std::lock_guard lock(slot->mutex);
    detail::enter_stage_locked(*slot, stage);
    slot->task.progress = progress;
    // Removes the size text an earlier attempt left, before the new download has reported
    // anything.
    if (stage == TaskStage::DOWNLOADING) slot->task.downloaded_text.clear();
    _publish_locked(*slot);
  }
  _wait_after_ai_stage(slot);
}

void FunctionalTaskService::_wait_after_ai_stage(const Slot& slot) {
  {
    std::lock_guard lock(slot->mutex);
    if (!is_ai_delayed_stage(slot->task.stage)) return;
  }
  // Without a delay source there is no pause at all; the one-second minimum applies only when a
  // source is set.
  if (!_ai_stage_delay_seconds) return;
  const double seconds = detail::ai_pause_seconds(_ai_stage_delay_seconds);
  if (_ai_stage_wait) {
    _ai_stage_wait(seconds);
  } else {
    // The sleep is not interrupted by a stop, which is acted on by the check below, at most 5
    // seconds later.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  raise_if_cancelled(*slot);
}

// Renames the task after the analysis title if the task asked for that. It has to run before the
// download request is built, because the stem read there names the published files. A title that
// normalizes to nothing leaves the present stem.
void FunctionalTaskService::_apply_analysis_title(const Slot& slot, const std::string& title) {
  std::optional<domain::RecoveryRecord> renamed;
  {
    std::lock_guard lock(slot->mutex);
    if (!slot->runtime.use_analysis_title) return;
    const std::string stem = detail::normalized_analysis_title(title);
    if (stem.empty()) return;
    slot->task.filename_stem = stem;
    if (!slot->runtime.recovery_record) return;
    // The record is rebuilt from a changed copy of its fields, so a later recovery uses the same
    // stem and finds the partial files under it.
    domain::RecoveryRecord::Fields fields = slot->runtime.recovery_record->fields();
    fields.filename_stem = stem;
    slot->runtime.recovery_record = domain::RecoveryRecord(std::move(fields));
    renamed = slot->runtime.recovery_record;
  }
  // Saving happens after the lock is released, so a slow disk does not block the controls on this
  // task.
  if (!_recovery_store) return;
  try {
    _recovery_store->save(*renamed);
  } catch (...) {
    // The task and the record in memory keep the new stem.
  }
}

// One whole run: early stages, analysis, download, completion. It reports problems by throwing and
// leaves the final state to the handlers in _run. A recovering task skips the staged steps and
// their pauses, and goes from preparing at 44 straight to downloading at 45.
void FunctionalTaskService::_pipeline(const Slot& slot, std::optional<AnalysisResult>& analysis) {
  bool recovering;
  {
    std::lock_guard lock(slot->mutex);
    recovering = slot->runtime.recovering;
  }
  if (!recovering) {
    _stage_step(slot, TaskStage::READING, 3, true);
    _stage_step(slot, TaskStage::RECOGNIZING, 8, true);
    _stage_step(slot, TaskStage::ANALYZING, 14, true);
    _stage_step(slot, TaskStage::MATCHING, 21, true);
  } else {
    raise_if_cancelled(*slot);
    std::lock_guard lock(slot->mutex);
    detail::enter_stage_locked(*slot, TaskStage::PREPARING);
    slot->task.progress = 44;
    detail::append_timeline(slot->task, "正在恢复下载");
    _publish_locked(*slot);
  }

  // Stored in the caller's variable at once, so that a cancel or error in any later line can still
  // release it.
  analysis = _request_analysis(slot);
  raise_if_cancelled(*slot);
  _apply_analysis_title(slot, analysis->title());
  // An answer without videos still brings fresh quotas, so these are published before the task
  // fails. The check also guarantees that the front() taken below exists.
  if (analysis->videos().empty()) {
    _emit_quota_summary(analysis->quota(), analysis->display_quota(), analysis->permanent_quota());
    throw ClientError(ErrorCode::MATERIAL_UNSUPPORTED);
  }
  const AnalysisResult video_result = videos_only(*analysis);
  {
    std::lock_guard lock(slot->mutex);
    slot->task.media = models::MediaSummary{};
    slot->task.media.video_count = 1;
    slot->task.media.image_count = 0;
    slot->task.total_bytes = order_video_candidates(video_result.videos()).front().size_bytes();
    recovering = slot->runtime.recovering;
  }
  _emit_quota_summary(analysis->quota(), analysis->display_quota(), analysis->permanent_quota());

  if (!recovering) {
    // No check beforehand, as one was made right after the answer arrived; entering the stage
    // still refuses a task the user has cancelled.
    _stage_step(slot, TaskStage::MATCHED, 28, false);
    _stage_step(slot, TaskStage::OPTIMIZING, 34, true);
    _stage_step(slot, TaskStage::DELIVERING, 40, true);
    _stage_step(slot, TaskStage::PREPARING, 44, true);
    _stage_step(slot, TaskStage::DOWNLOADING, 45, true);
  } else {
    std::lock_guard lock(slot->mutex);
    detail::enter_stage_locked(*slot, TaskStage::DOWNLOADING);
    slot->task.progress = 45;
    slot->task.downloaded_text.clear();
    _publish_locked(*slot);
  }

  // The download, with the four callbacks of this run.
  int last_download_progress = DOWNLOAD_PROGRESS_START - 1;
  // The last progress starts at 44, one below the download's range, so the first report always
  // differs from it and is published without waiting for the interval.
  std::chrono::steady_clock::time_point last_download_update{};
  DownloadManager::DownloadOptions request;
  {
    std::lock_guard lock(slot->mutex);
    request.ticket_endpoint = _ticket_endpoint;
    request.output_dir = slot->task.output_dir;
    request.task_id = slot->task.id;
    request.filename_stem = detail::download_filename_stem(slot->task);
    // The events themselves are shared, not their present values, so a pause, cancel or suspension
    // made during the download reaches it directly.
    request.pause_event = slot->runtime.pause_event;
    request.cancel_event = slot->runtime.cancel_event;
    request.keep_partial_event = slot->runtime.preserve_recovery;
    request.completed_resources = slot->runtime.completed_resources;
  }
  // Captures the two throttle variables by reference, which holds because they live in this
  // function until the download has returned. A report is published when the percentage changes or
  // 250 milliseconds have passed. Cancellation is checked first, so throttled reports notice a
  // stop too.
  request.progress = [&, slot](std::int64_t downloaded, std::int64_t total) {
    raise_if_cancelled(*slot);
    downloaded = std::max<std::int64_t>(0, downloaded);
    total = std::max<std::int64_t>(0, total);
    int mapped = DOWNLOAD_PROGRESS_START;
    // 50 of 200 bytes gives a ratio of 0.25, and 0.25 times 49 is cut to 12, so progress shows 57.
    // The ratio is capped at 1 in case more arrives than announced. With an unknown total progress
    // stays at 45 and only the size text moves.
    if (total > 0) {
      const double ratio = std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(total));
      mapped = std::min(DOWNLOAD_PROGRESS_END,
                        DOWNLOAD_PROGRESS_START +
                            static_cast<int>(ratio * (DOWNLOAD_PROGRESS_END - DOWNLOAD_PROGRESS_START)));
    }
    const auto now = std::chrono::steady_clock::now();
    if (mapped == last_download_progress && now - last_download_update < DOWNLOAD_UPDATE_INTERVAL) return;
    std::lock_guard lock(slot->mutex);
    slot->task.progress = mapped;
    // Data is flowing again, so the notice set by retry_scheduled is taken down.
    slot->task.speed_text.clear();
    if (total > 0) slot->task.total_bytes = total;
    slot->task.downloaded_text = detail::format_downloaded_size(downloaded);
    last_download_progress = mapped;
    last_download_update = now;
    _publish_locked(*slot);
  };
  request.retry_scheduled = [slot, this](int attempt, int total, double) {
    raise_if_cancelled(*slot);
    const std::string count = std::to_string(attempt) + "/" + std::to_string(total);
    std::lock_guard lock(slot->mutex);
    slot->task.speed_text = "自动续传 " + count;
    detail::append_timeline(slot->task, "网络连接波动，正在从断点继续（第 " + count + " 次）");
    _publish_locked(*slot);
  };
  request.resource_completed = [slot, this](int done, int total) {
    std::lock_guard lock(slot->mutex);
    // One of two resources done gives 45 plus 25, that is 70; all done gives 95. The max keeps a
    // total of 0 from dividing by zero.
    slot->task.progress = std::min(
        95, DOWNLOAD_PROGRESS_START + static_cast<int>(static_cast<double>(done) / std::max(1, total) * 50));
    _publish_locked(*slot);
  };
  // Supplies the download with a new analysis while it is running. The new quotas are published
  // even if the answer has no videos and the refresh then fails.
  request.refresh_analysis = [slot, this]() -> AnalysisResult {
    raise_if_cancelled(*slot);
    const AnalysisResult refreshed = _request_analysis(slot);
    _emit_quota_summary(refreshed.quota(), refreshed.display_quota(), refreshed.permanent_quota());
    if (refreshed.videos().empty()) throw ClientError(ErrorCode::MATERIAL_UNSUPPORTED);
    return videos_only(refreshed);
  };

  // Called without the slot's lock: the callbacks take it themselves, and pause and cancel need it
  // while the download runs.
  const DownloadOutcome outcome = _download_manager->download(video_result, request);

  {
    std::lock_guard lock(slot->mutex);
    // Recorded before the cancellation check below, because _finish_cancelled decides by these
    // files whether the analysis may be released.
    slot->runtime.completed_resources = outcome.completed_resources();
    std::vector<std::string> names;
    std::int64_t total_size = 0;
    bool any_file = false;
    for (const std::filesystem::path& path : outcome.paths()) {
      names.push_back(path.filename().string());
      std::error_code ec;
      // The error codes keep a missing or unreadable file from throwing. Its name is still listed,
      // but its size is left out of the sum.
      if (std::filesystem::is_regular_file(path, ec)) {
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec) {
          total_size += static_cast<std::int64_t>(size);
          any_file = true;
        }
      }
    }
    slot->task.downloaded_files = std::move(names);
    // If no file could be measured, the size known from the analysis or the transfer is kept
    // instead of showing zero.
    if (any_file) slot->task.total_bytes = total_size;
  }

  // Completion.
  raise_if_cancelled(*slot);
  {
    std::lock_guard lock(slot->mutex);
    slot->task.set_stage(TaskStage::VERIFYING);
    slot->task.progress = 98;
    _publish_locked(*slot);
  }
  std::string task_id;
  {
    std::lock_guard lock(slot->mutex);
    slot->task.set_stage(TaskStage::COMPLETED);
    _publish_locked(*slot);
    // The content and ticket are dropped once the task is completed, since no retry can follow
    // from that state.
    detail::wipe_content_locked(slot->runtime);
    slot->runtime.recovering = false;
    task_id = slot->task.id;
  }
  // The stored record goes last, after COMPLETED is set; a run that ends before this point leaves
  // it to the handlers, which keep it for a retry or remove it.
  _delete_recovery(task_id);
  _refresh_quota_after_commit();
}

// Wipes the content under the lock, then removes the record and partial files with the lock
// released, and returns with it held again. The caller must hold the recursive mutex exactly once,
// or the unlock would not free it. Other threads may change the task in between.
void FunctionalTaskService::_forget_for_good(detail::TaskSlot& slot, std::unique_lock<std::recursive_mutex>& lock) {
  detail::wipe_content_locked(slot.runtime);
  const std::string task_id = slot.task.id;
  const std::filesystem::path output_dir = slot.task.output_dir;
  const std::string stem = detail::download_filename_stem(slot.task);
  lock.unlock();
  _forget_for_good(output_dir, task_id, stem);
  lock.lock();
}

void FunctionalTaskService::_on_client_error(const Slot& slot, const std::optional<AnalysisResult>& analysis,
                                             const ClientError& error) {
  // An error that surfaces after a stop was asked for is a result of that stop, so the task ends
  // as stopped and not with the error's message.
  if (is_cancelled(*slot)) {
    _finish_cancelled(slot, analysis);
    return;
  }
  // The release talks to the gateway, so it is done before the lock is taken.
  _release_analysis(slot, analysis);
  if (error.code() == ErrorCode::AUTH_REQUIRED) emit session_invalidated();
  std::unique_lock lock(slot->mutex);
  DownloadTask& task = slot->task;
  task.set_failed(std::string(domain::user_message(error.code())), code_text(error.code()));
  // Without the content a retry would have nothing to send after the user has signed in or gained
  // quota, so the exception applies only while it is held.
  const bool user_action_recovery = !slot->runtime.material.empty() && is_manual_recovery_error(error.code());
  task.can_retry = error.retryable() || user_action_recovery;
  if (task.can_retry) {
    _publish_locked(*slot);
    return;
  }
  // Publishing comes after the clean-up, so whoever sees the final failure finds the record and
  // partial files already dealt with.
  _forget_for_good(*slot, lock);
  _publish_locked(*slot);
}

void FunctionalTaskService::_on_download_failure(const Slot& slot,
                                                 const std::optional<AnalysisResult>& analysis,
                                                 const DownloadBatchFailure& failure) {
  _release_unused_analysis(slot, analysis, failure);
  std::unique_lock lock(slot->mutex);
  DownloadTask& task = slot->task;
  detail::TaskRuntime& runtime = slot->runtime;
  // Files finished before the failure stay with the task: they are shown, and a retry passes them
  // to the download in completed_resources.
  runtime.completed_resources = failure.completed_resources();
  std::vector<std::string> names;
  for (const auto& entry : runtime.completed_resources) names.push_back(entry.second.filename().string());
  task.downloaded_files = std::move(names);

  const TransferFailureKind kind = failure.kind();
  // A failure that overtook the user's cancel ends as the cancel it was asked to be: the
  // cancel has already removed the record, so a retryable failure would have nothing left
  // (also when a shut-down came after the cancel).
  const bool user_cancelled = detail::user_cancelled_locked(*slot);
  // A suspension or shut-down, as opposed to the user's cancel: the record was kept, so the task
  // ends as a retryable failure.
  if (kind == TransferFailureKind::CANCELLED && !user_cancelled && runtime.preserve_recovery->is_set()) {
    task.set_failed(std::string(UNFINISHED_DOWNLOAD_MESSAGE), code_text(ErrorCode::LOCAL_STORAGE_ERROR));
    task.can_retry = true;
  } else if (kind == TransferFailureKind::CANCELLED || user_cancelled) {
    task.status = TaskStatus::CANCELLED;
    task.can_retry = false;
  } else {
    // The code for integrity and unavailable failures, and for a refused authorization when the
    // task has no recovery ticket. With a ticket, the same refusal means the ticket's source has
    // expired.
    ErrorCode code = ErrorCode::RESOURCE_UNAVAILABLE;
    if (kind == TransferFailureKind::AUTHORIZATION && runtime.recovery_ticket) {
      code = ErrorCode::RECOVERY_SOURCE_EXPIRED;
    } else if (kind == TransferFailureKind::LOCAL) {
      code = ErrorCode::LOCAL_STORAGE_ERROR;
    } else if (kind == TransferFailureKind::TRANSIENT) {
      code = ErrorCode::NETWORK_UNSTABLE;
    } else if (kind == TransferFailureKind::UNSAFE) {
      code = ErrorCode::PROTOCOL_ERROR;
    }
    task.set_failed(std::string(domain::user_message(code)), code_text(code));
    // An expired recovery source is excluded although its kind is AUTHORIZATION, because a retry
    // would use the same ticket again. Unsafe transfers are missing from the list and so end for
    // good.
    task.can_retry = code != ErrorCode::RECOVERY_SOURCE_EXPIRED &&
                     (kind == TransferFailureKind::AUTHORIZATION || kind == TransferFailureKind::INTEGRITY ||
                      kind == TransferFailureKind::LOCAL || kind == TransferFailureKind::TRANSIENT ||
                      kind == TransferFailureKind::UNAVAILABLE);
  }
  if (!task.can_retry) {
    // Also after the user's cancel, which cleaned up already: the transfer may have left files
    // after that clean-up (a failure that overtook the cancel keeps its partial).
    _forget_for_good(*slot, lock);
  }
  _publish_locked(*slot);
}

void FunctionalTaskService::_on_unexpected_failure(const Slot& slot,
                                                   const std::optional<AnalysisResult>& analysis) {
  // The same rule as for client errors: a stop already asked for decides how the task ends.
  if (is_cancelled(*slot)) {
    _finish_cancelled(slot, analysis);
    return;
  }
  _release_analysis(slot, analysis);
  std::lock_guard lock(slot->mutex);
  // Content and record are left in place here, unlike the failures that end a task for good.
  slot->task.set_failed(std::string(domain::user_message(ErrorCode::ANALYSIS_BUSY)),
                        code_text(ErrorCode::ANALYSIS_BUSY));
  _publish_locked(*slot);
}

// Releases the analysis only if the batch delivered nothing. A local failure keeps it, as does a
// single finished file, whether that shows in the count or in the list.
void FunctionalTaskService::_release_unused_analysis(const Slot& slot, const std::optional<AnalysisResult>& result,
                                                     const DownloadBatchFailure& error) {
  if (!result) return;
  if (error.kind() == TransferFailureKind::LOCAL) return;
  if (error.completed_count() != 0 || !error.completed_resources().empty()) return;
  _release_analysis(slot, result);
}

// Gives an unused analysis back to the gateway and publishes the quotas it answers with. Call
// without the slot's lock, as the gateway call may take time. Without an analysis there is nothing
// to do.
void FunctionalTaskService::_release_analysis(const Slot& slot, const std::optional<AnalysisResult>& result) {
  if (!result) return;
  std::optional<domain::RecoveryOwner> owner;
  {
    std::lock_guard lock(slot->mutex);
    owner = slot->runtime.owner;
  }
  // Another account has signed in since: the release would carry its session. Signed out,
  // the release goes on (it carries no account's session).
  if (!_owner_matches(owner) && recovery_owner().kind() == "user") return;
  std::optional<domain::AnalysisRelease> answer;
  // A failed release is swallowed so that it cannot replace the outcome the calling handler is
  // about to record.
  try {
    answer = _analysis_gateway->release(result->request_id(), _machine_digest, result->analysis_receipt(),
                                        _current_credential());
  } catch (...) {
    return;  // never shown: the quota is read again later anyway
  }
  _emit_quota_summary(answer->quota, answer->display_quota, answer->permanent_quota);
}

void FunctionalTaskService::_emit_quota_summary(const domain::QuotaSnapshot& quota,
                                                const domain::QuotaSnapshot& display,
                                                const domain::QuotaSnapshot& permanent) {
  emit quota_updated(domain::QuotaSummary{quota, display, permanent});
}

// Runs after the task is already completed, so a failed refresh changes nothing about it and the
// quotas shown before simply stay.
void FunctionalTaskService::_refresh_quota_after_commit() {
  auto* refresher = dynamic_cast<AccountRefresher*>(_analysis_gateway.get());
  if (!refresher) return;
  std::optional<domain::AccountSnapshot> snapshot;
  try {
    snapshot = refresher->refresh_account();
  } catch (...) {
    return;
  }
  // The snapshot's one quota serves as both the current and the display value; the permanent quota
  // comes separately.
  _emit_quota_summary(snapshot->quota, snapshot->quota, snapshot->permanent_quota);
}

}  // namespace velko::services
