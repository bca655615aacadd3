/*
 * A download runs as three nested loops: _attempt repeats a command on transient failures, the
 * loop around it renews a refused ticket, and the outermost moves on to the next candidate.
 * Between them failures travel as TransferFailure kinds, and download turns the final one into a
 * DownloadBatchFailure. The progress of a call lives in local variables, so the manager's own
 * members stay unchanged. If a usable video is already recorded as completed, the loops are
 * skipped and only the clean-up of partials remains.
 */
#include "app/services/download_manager.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/domain/resource.h"
#include "app/domain/text.h"
#include "app/ports/transfer_engine.h"
#include "app/services/quality_policy.h"
#include "app/transfers/posix_files.h"

namespace velko::services {
namespace {

namespace fs = std::filesystem;
using transfers::TransferCommand;
using transfers::TransferFailure;
using transfers::TransferFailureKind;
using transfers::TransferResult;

constexpr int MAX_REFRESHES = 2;

// Two digits per byte, high half first, so byte 0x0A becomes "0a" and the SHA-256 text is always
// 64 characters long.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// An error while looking counts as no file, so a recorded video that cannot be reached is
// downloaded again instead of failing the call.
bool is_existing_file(const fs::path& path) {
  try {
    return transfers::files::is_regular_following(path);
  } catch (const std::system_error&) {
    return false;
  }
}

// The stem the task's downloads publish under; the discard checks noted reservations against
// the same stem.
std::string publication_stem(const std::string& filename_stem, const std::string& task_id) {
  // A stem that strips to nothing falls back to the task id: task t7 publishes as t7_video.
  std::string stem = text::strip(filename_stem);
  return stem.empty() ? task_id + "_video" : stem;
}

}  // namespace

DownloadBatchFailure::DownloadBatchFailure(TransferFailureKind kind, DownloadBatchFailureOptions options)
    : _kind(kind),
      _completed_count(options.completed_count),
      _failed_count(options.failed_count),
      _completed_resources(std::move(options.completed_resources)),
      _selected_video_id(std::move(options.selected_video_id)),
      _message(transfers::to_string(kind)) {}

// _checkpoints is a second view of the engine that _transfer owns, and stays null when the engine
// lacks those operations. The cast must read the member, since the parameter has been moved from
// by then. A limit below 1 is raised to 1, so a transfer is tried at least once.
DownloadManager::DownloadManager(std::shared_ptr<TransferEngine> transfer, DownloadManagerOptions options)
    : _transfer(std::move(transfer)),
      _checkpoints(dynamic_cast<const transfers::TaskCheckpointOps*>(_transfer.get())),
      _attempts(std::max(1, options.transient_attempts)),
      _retry_delays(std::move(options.retry_delays)),
      _sleep(options.sleep ? std::move(options.sleep) : std::function<void(double)>(real_sleep)) {
  if (!_transfer) throw std::invalid_argument("transfer engine is required");
  // _attempt indexes with size() - 1, which would wrap around for an empty table.
  if (_retry_delays.empty()) throw std::invalid_argument("retry delays must not be empty");
}

bool DownloadManager::has_partial(const fs::path& output_dir, const std::string& task_id) const {
  if (!_checkpoints) throw std::logic_error("transfer engine offers no partial-file operations");
  return _checkpoints->has_task_checkpoint(output_dir, task_id);
}

void DownloadManager::discard_partial(const fs::path& output_dir, const std::string& task_id,
                                      const std::string& filename_stem) const {
  if (!_checkpoints) throw std::logic_error("transfer engine offers no partial-file operations");
  _checkpoints->discard_task_checkpoint(output_dir, task_id, publication_stem(filename_stem, task_id));
}

// Leaves only by returning a result or by throwing. Kinds other than TRANSIENT pass through at
// once, and so does the transient failure of the last attempt. With the defaults, six attempts are
// separated by waits of 1, 2, 4, 8 and 15 seconds.
TransferResult DownloadManager::_attempt(const TransferCommand& command, const RetryScheduled& retry_scheduled) const {
  for (int index = 0;; ++index) {
    try {
      return _transfer->transfer(command);
    } catch (const TransferFailure& failure) {
      if (failure.kind() != TransferFailureKind::TRANSIENT || index >= _attempts - 1) throw;
    }
    // The last delay repeats when the table is shorter than the number of waits: delays of 1 and 2
    // with six attempts give 1, 2, 2, 2, 2.
    const double wait = _retry_delays[std::min<std::size_t>(index, _retry_delays.size() - 1)];
    // The index counts from 0 and names the attempt that just failed, so after the first failure
    // this announces attempt 2. It is called before the sleep so that the listener knows of the
    // wait while it lasts.
    if (retry_scheduled) retry_scheduled(index + 2, _attempts, wait);
    _sleep(wait);
  }
}

DownloadOutcome DownloadManager::download(const domain::AnalysisResult& result, const DownloadOptions& options) const {
  const auto& videos = result.videos();
  auto is_video_id = [&](const std::string& id) {
    return std::any_of(videos.begin(), videos.end(), [&](const auto& v) { return v.candidate_id() == id; });
  };

  CompletedResources completed;
  // Earlier results count only while their id is still in this analysis and their file still
  // exists.
  for (const auto& [id, path] : options.completed_resources) {
    if (is_video_id(id) && is_existing_file(path)) completed.emplace_back(id, path);
  }
  auto paths_of = [&] {
    std::vector<fs::path> paths;
    for (const auto& entry : completed) paths.push_back(entry.second);
    return paths;
  };
  std::string selected_video_id;
  // Among several completed videos, the first in the order of the analysis is selected, not the
  // first completed.
  for (const auto& video : videos) {
    bool found = std::any_of(completed.begin(), completed.end(),
                             [&](const auto& entry) { return entry.first == video.candidate_id(); });
    if (found) {
      selected_video_id = video.candidate_id();
      break;
    }
  }
  const std::string stem = publication_stem(options.filename_stem, options.task_id);
  // Counted across all candidates: if the first uses up both refreshes, a refused ticket on the
  // second ends the batch with AUTHORIZATION.
  int refresh_count = 0;

  if (videos.empty()) {
    throw DownloadBatchFailure(TransferFailureKind::UNAVAILABLE, {.completed_count = 0, .failed_count = 1});
  }

  // Captures by reference, so the exception carries what was completed at the moment of failure.
  auto fail_batch = [&](TransferFailureKind kind) {
    return DownloadBatchFailure(kind, {.completed_count = static_cast<int>(completed.size()),
                                       .failed_count = 1,
                                       .completed_resources = completed,
                                       .selected_video_id = selected_video_id});
  };

  // A fresh analysis after a refused ticket; at most two per call, always of the same request.
  auto refreshed_result = [&]() -> domain::AnalysisResult {
    if (!options.refresh_analysis || refresh_count >= MAX_REFRESHES) {
      throw TransferFailure(TransferFailureKind::AUTHORIZATION);
    }
    // Only a TransferFailure is caught around this helper; other exceptions from the callback
    // leave download unchanged.
    domain::AnalysisResult answer = options.refresh_analysis();
    if (answer.request_id() != result.request_id()) throw TransferFailure(TransferFailureKind::UNSAFE);
    ++refresh_count;
    return answer;
  };

  std::vector<TransferFailureKind> failures;
  if (selected_video_id.empty()) {
    const std::string legacy_stem = options.task_id + "_video";
    for (const auto& candidate : order_video_candidates(videos)) {
      std::optional<domain::VideoCandidate> active(candidate);
      // Derived from the candidate id and not from the ticket, so the checkpoint name stays the
      // same when a ticket is renewed. The hash also gives a fixed-length name whatever characters
      // the id contains.
      const std::string fingerprint = sha256_hex(candidate.candidate_id());
      std::optional<TransferFailureKind> last_failure;
      std::optional<TransferResult> transferred;
      while (true) {
        // Built anew on each pass, because ticket and expected size come from the active
        // candidate, which a refresh replaces.
        TransferCommand command{.ticket = active->ticket(),
                                .ticket_endpoint = options.ticket_endpoint,
                                .output_dir = options.output_dir,
                                .filename_stem = stem,
                                .kind = "video",
                                .expected_size = active->size_bytes(),
                                .candidate_fingerprint = fingerprint,
                                .checkpoint_stem = legacy_stem + "_" + fingerprint,
                                .legacy_checkpoint_stem = legacy_stem,
                                .pause_event = options.pause_event,
                                .cancel_event = options.cancel_event,
                                .keep_partial_event = options.keep_partial_event,
                                .progress = options.progress};
        try {
          transferred = _attempt(command, options.retry_scheduled);
          break;
        } catch (const TransferFailure& failure) {
          last_failure = failure.kind();
        }
        // Only a refused ticket is worth another pass with the same candidate; the rest is decided
        // below the loop.
        if (*last_failure != TransferFailureKind::AUTHORIZATION) break;
        std::optional<domain::AnalysisResult> refreshed;
        try {
          refreshed = refreshed_result();
        } catch (const TransferFailure& failure) {
          // The refresh's own failure replaces the first one: AUTHORIZATION when no refresh is
          // possible, UNSAFE when the answer belongs to another request.
          last_failure = failure.kind();
          break;
        }
        const auto& fresh = refreshed->videos();
        // The same video is looked up by id in the new analysis. If it is gone, UNAVAILABLE lets
        // the outer loop try the next candidate.
        auto match = std::find_if(fresh.begin(), fresh.end(),
                                  [&](const auto& v) { return v.candidate_id() == candidate.candidate_id(); });
        if (match == fresh.end()) {
          last_failure = TransferFailureKind::UNAVAILABLE;
          break;
        }
        // Stored as an object of its own, since refreshed is destroyed at the end of this pass.
        active.emplace(*match);
      }
      if (transferred) {
        completed.emplace_back(candidate.candidate_id(), transferred->path);
        selected_video_id = candidate.candidate_id();
        if (options.resource_completed) options.resource_completed(static_cast<int>(completed.size()), 1);
        break;
      }
      // These two kinds concern this one candidate, so the next may still succeed. Others, such as
      // a transient failure that outlasted its retries, end the batch. last_failure is set here,
      // as the loop ends without a result only after a failure.
      if (*last_failure == TransferFailureKind::UNAVAILABLE || *last_failure == TransferFailureKind::INTEGRITY) {
        failures.push_back(*last_failure);
        continue;
      }
      throw fail_batch(*last_failure);
    }
  }

  if (selected_video_id.empty()) {
    // The last candidate tried determines the reported kind; the list is empty when the ranking
    // offered none to try.
    throw fail_batch(failures.empty() ? TransferFailureKind::UNAVAILABLE : failures.back());
  }

  // The video is in place: every partial of the task, also of candidates given up on the way,
  // can go. A clean-up that fails never fails the download.
  if (_checkpoints) {
    try {
      _checkpoints->discard_task_checkpoint(options.output_dir, options.task_id, stem);
    } catch (const std::exception&) {
    }
  }
  return DownloadOutcome(paths_of(), selected_video_id, completed);
}

}  // namespace velko::services
