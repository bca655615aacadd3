#pragma once

// One task as the window and its widgets show it and the local history stores it: stage,
// status, progress texts, media counts, files, timeline and the last failure. Mutable records
// that validate nothing; the owner changes a task from one thread at a time and hands out
// copies (a copy shares nothing with the original).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/domain/datetime.h"

namespace velko::models {

// The processing stages, in processing order; the string is the stored form.
enum class TaskStage {
  READING,
  RECOGNIZING,
  ANALYZING,
  MATCHING,
  MATCHED,
  OPTIMIZING,
  DELIVERING,
  PREPARING,
  DOWNLOADING,
  VERIFYING,
  COMPLETED,
};
inline constexpr std::array<TaskStage, 11> ALL_TASK_STAGES = {
    TaskStage::READING,    TaskStage::RECOGNIZING, TaskStage::ANALYZING, TaskStage::MATCHING,
    TaskStage::MATCHED,    TaskStage::OPTIMIZING,  TaskStage::DELIVERING, TaskStage::PREPARING,
    TaskStage::DOWNLOADING, TaskStage::VERIFYING,  TaskStage::COMPLETED};
// "reading" ... "completed".
std::string_view to_string(TaskStage stage) noexcept;
// Exact match; std::invalid_argument("unknown task stage") otherwise.
TaskStage task_stage_from_string(std::string_view text);
// The fixed Chinese label; MATCHED keeps its "X" placeholder ("AI已匹配 X 个可下载资源").
std::string_view label(TaskStage stage) noexcept;

enum class TaskStatus { QUEUED, ACTIVE, PAUSED, COMPLETED, FAILED, CANCELLED };
inline constexpr std::array<TaskStatus, 6> ALL_TASK_STATUSES = {TaskStatus::QUEUED,    TaskStatus::ACTIVE,
                                                                TaskStatus::PAUSED,    TaskStatus::COMPLETED,
                                                                TaskStatus::FAILED,    TaskStatus::CANCELLED};
// "queued", "active", "paused", "completed", "failed", "cancelled".
std::string_view to_string(TaskStatus status) noexcept;
// Exact match; std::invalid_argument("unknown task status") otherwise.
TaskStatus task_status_from_string(std::string_view text);

struct MediaSummary {
  std::int64_t video_count = 0;
  std::int64_t image_count = 0;

  // The video count alone; images do not count.
  std::int64_t total_count() const noexcept { return video_count; }
  // "等待识别" without videos, else "3 个视频".
  std::string text() const;
  bool operator==(const MediaSummary&) const = default;
};

struct TaskTimelineEntry {
  std::string time_text{};  // local time of day, HH:MM:SS
  std::string message{};
  bool operator==(const TaskTimelineEntry&) const = default;
};

// The fields of a task, with their defaults; DownloadTask adds the operations and fills the
// first timeline entry. The two default times are separate readings of the local clock,
// created_at first.
struct DownloadTaskFields {
  std::string id{};
  std::string title{};
  std::filesystem::path output_dir{};
  MediaSummary media{};
  std::string filename_stem{};
  std::string submitted_link{};
  std::string quality_mode = "auto_original_first";
  std::string quality_label = "原画";
  TaskStage stage = TaskStage::READING;
  TaskStatus status = TaskStatus::QUEUED;
  int progress = 0;              // percent
  std::int64_t total_bytes = 0;  // 0 until known
  std::string speed_text{};
  std::string downloaded_text{};
  std::string eta_text{};
  std::string error_message{};
  std::string error_code{};  // the ErrorCode string of the last failure, or empty
  std::vector<std::string> downloaded_files{};
  bool can_retry = true;
  LocalDateTime created_at = local_now();
  LocalDateTime updated_at = local_now();
  std::vector<TaskTimelineEntry> timeline{};

  bool operator==(const DownloadTaskFields&) const = default;
};

// Built as DownloadTask({.id = ..., .title = ..., .output_dir = ..., .media = {...}}). Every
// field stays assignable.
struct DownloadTask : DownloadTaskFields {
  // An empty timeline gets one entry: _clock() and stage_text().
  explicit DownloadTask(DownloadTaskFields fields);
  DownloadTask() : DownloadTask(DownloadTaskFields{}) {}

  // The stage's label; for MATCHED with "X" replaced by media.total_count().
  std::string stage_text() const;
  // media.text(), plus " · " and the size when total_bytes > 0 ("1 个视频 · 1.5 KB").
  std::string resource_summary() const;
  // QUEUED, ACTIVE or PAUSED.
  bool is_active() const noexcept;

  // Sets the stage and updated_at; COMPLETED also completes the task (status, can_retry false,
  // progress 100, speed and ETA texts emptied), any other stage makes it ACTIVE. Appends one
  // timeline entry with the new stage text.
  void set_stage(TaskStage new_stage);
  // Status FAILED, the message and code, updated_at now, one timeline entry with the message.
  // Stage, progress, texts and can_retry stay.
  void set_failed(const std::string& message, const std::string& code = "");

  // The local time of day now, "%H:%M:%S".
  static std::string _clock();
  // "0 B", "1023 B", "1.5 KB", "1024 KB", "1 MB", "5120 GB": one decimal rounded half to even
  // on the binary value, ".0" dropped, no unit above GB; a negative count counts as 0.
  static std::string _format_file_size(std::int64_t byte_count);

  // Demo tasks: a fresh id (UUID v4 as 32 hex digits), the title, the folder or
  // ~/VelkoAiDownloads, every other field at its default except the media (and the label).
  static DownloadTask demo_video(std::string title = "夏日街景素材",
                                 std::optional<std::filesystem::path> output_dir = std::nullopt);
  static DownloadTask demo_gallery(std::string title = "生活方式图集", std::int64_t image_count = 6,
                                   std::optional<std::filesystem::path> output_dir = std::nullopt);
  static DownloadTask demo_mixed(std::string title = "品牌活动混合素材", std::int64_t image_count = 8,
                                 std::optional<std::filesystem::path> output_dir = std::nullopt);

  bool operator==(const DownloadTask&) const = default;
};

// The folder demo tasks use without a given one: the home folder joined with "VelkoAiDownloads".
std::filesystem::path default_demo_output_dir();

std::ostream& operator<<(std::ostream& os, const MediaSummary& value);
std::ostream& operator<<(std::ostream& os, const TaskTimelineEntry& value);
std::ostream& operator<<(std::ostream& os, const DownloadTask& value);

}  // namespace velko::models
