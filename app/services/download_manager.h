#pragma once

// Turns one analysis into at most one downloaded video: ranks the video candidates, has the
// transfer engine fetch the best one, retries transient failures after fixed waits, asks
// for a fresh analysis when a ticket is refused and falls back to the next candidate when
// one is unavailable or fails its checks.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/domain/event_flag.h"
#include "app/transfers/transfer_types.h"

namespace velko::domain {
class AnalysisResult;
}  // namespace velko::domain

namespace velko::ports {
template <class TransferCommandT, class TransferResultT>
class TransferEngine;
}  // namespace velko::ports

namespace velko::services {

using transfers::ProgressCallback;
// Completed videos, total videos the task delivers.
using ResourceCompleted = std::function<void(int, int)>;
using RefreshAnalysis = std::function<domain::AnalysisResult()>;
// Attempt about to start (from 1), attempt limit, wait in seconds.
using RetryScheduled = std::function<void(int, int, double)>;
// (candidate id, file path) in the order the videos were completed.
using CompletedResources = std::vector<std::pair<std::string, std::filesystem::path>>;
using TransferEngine = ports::TransferEngine<transfers::TransferCommand, transfers::TransferResult>;

class DownloadOutcome {
 public:
  DownloadOutcome(std::vector<std::filesystem::path> paths, std::string selected_video_id,
                  CompletedResources completed_resources = {})
      : _paths(std::move(paths)),
        _selected_video_id(std::move(selected_video_id)),
        _completed_resources(std::move(completed_resources)) {}

  const std::vector<std::filesystem::path>& paths() const { return _paths; }
  const std::string& selected_video_id() const { return _selected_video_id; }
  const CompletedResources& completed_resources() const { return _completed_resources; }

  bool operator==(const DownloadOutcome&) const = default;

 private:
  std::vector<std::filesystem::path> _paths;
  std::string _selected_video_id;
  CompletedResources _completed_resources;
};

struct DownloadBatchFailureOptions {
  int completed_count = 0;
  int failed_count = 0;
  CompletedResources completed_resources{};
  std::string selected_video_id{};
};

// A task's download ended without a video. Its text is the kind's string.
class DownloadBatchFailure : public std::exception {
 public:
  DownloadBatchFailure(transfers::TransferFailureKind kind, DownloadBatchFailureOptions options);

  transfers::TransferFailureKind kind() const { return _kind; }
  int completed_count() const { return _completed_count; }
  int failed_count() const { return _failed_count; }
  const CompletedResources& completed_resources() const { return _completed_resources; }
  const std::string& selected_video_id() const { return _selected_video_id; }
  const char* what() const noexcept override { return _message.c_str(); }

 private:
  transfers::TransferFailureKind _kind;
  int _completed_count;
  int _failed_count;
  CompletedResources _completed_resources;
  std::string _selected_video_id;
  std::string _message;
};

struct DownloadManagerOptions {
  int transient_attempts = 6;
  std::vector<double> retry_delays = {1.0, 2.0, 4.0, 8.0, 15.0};
  std::function<void(double)> sleep{};  // none: a real blocking sleep
};

class DownloadManager {
 public:
  struct DownloadOptions {
    std::string ticket_endpoint{};
    std::filesystem::path output_dir{};
    std::string task_id{};
    std::string filename_stem{};
    std::shared_ptr<EventFlag> pause_event{};
    std::shared_ptr<EventFlag> cancel_event{};
    // Set by a stop that keeps the task: a transfer cancelled then keeps its partial.
    std::shared_ptr<EventFlag> keep_partial_event{};
    ProgressCallback progress{};
    ResourceCompleted resource_completed{};
    RefreshAnalysis refresh_analysis{};
    RetryScheduled retry_scheduled{};
    CompletedResources completed_resources{};
  };

  // The engine's partial-file operations are used when it offers them
  // (transfers::TaskCheckpointOps). std::invalid_argument for an empty delay table.
  explicit DownloadManager(std::shared_ptr<TransferEngine> transfer, DownloadManagerOptions options = {});

  // Whether the task has a partial download in the folder; std::logic_error when the
  // engine offers no partial-file operations.
  bool has_partial(const std::filesystem::path& output_dir, const std::string& task_id) const;
  // Deletes the task's partial downloads, and the empty reservations noted there that a download
  // with the task's `filename_stem` could have made; std::logic_error as above.
  void discard_partial(const std::filesystem::path& output_dir, const std::string& task_id,
                       const std::string& filename_stem) const;

  // Publishes at most one video of `result`; DownloadBatchFailure when none could be.
  // Exceptions of the callbacks and the sleep pass through unchanged.
  DownloadOutcome download(const domain::AnalysisResult& result, const DownloadOptions& options) const;

 private:
  transfers::TransferResult _attempt(const transfers::TransferCommand& command,
                                     const RetryScheduled& retry_scheduled) const;

  std::shared_ptr<TransferEngine> _transfer;
  const transfers::TaskCheckpointOps* _checkpoints;
  int _attempts;
  std::vector<double> _retry_delays;
  std::function<void(double)> _sleep;
};

}  // namespace velko::services
