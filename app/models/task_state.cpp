/*
 * Holds the name and label tables for stages and statuses, and the operations that move a download
 * task along. Conversions to text index the tables by enum value, while parsing searches them by
 * name. A task writes its first timeline entry when it is constructed, and each later stage change
 * or failure appends another, stamped with the local time. The demo builders go through the same
 * constructor, so their tasks start with one entry too.
 */
#include "app/models/task_state.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "app/domain/decimal.h"
#include "app/domain/uuid.h"

namespace velko::models {
namespace {

// The views point at string literals, so what to_string() and label() return stays valid for the
// whole run.
struct StageRow {
  TaskStage stage;
  std::string_view name;
  std::string_view label;
};

// The row position must equal the enum value. The names are the stored form, so changing one makes
// text saved under the old name unreadable to task_stage_from_string().
constexpr std::array<StageRow, 11> STAGES = {{
    {TaskStage::READING, "reading", "正在读取素材内容"},
    {TaskStage::RECOGNIZING, "recognizing", "AI正在识别素材"},
    {TaskStage::ANALYZING, "analyzing", "AI正在分析素材"},
    {TaskStage::MATCHING, "matching", "AI正在匹配资源"},
    {TaskStage::MATCHED, "matched", "AI已匹配 X 个可下载资源"},
    {TaskStage::OPTIMIZING, "optimizing", "AI正在优选资源质量"},
    {TaskStage::DELIVERING, "delivering", "AI正在下发资源"},
    {TaskStage::PREPARING, "preparing", "正在准备下载任务"},
    {TaskStage::DOWNLOADING, "downloading", "正在下载资源"},
    {TaskStage::VERIFYING, "verifying", "正在校验文件完整性"},
    {TaskStage::COMPLETED, "completed", "AI素材处理完成"},
}};

// Indexed by the value of TaskStatus, so the order must follow that enum. The static assertion
// below covers the stages only.
constexpr std::array<std::string_view, 6> STATUS_NAMES = {"queued",    "active", "paused",
                                                          "completed", "failed", "cancelled"};

// Checks each row against both ALL_TASK_STAGES and its own index. Swapping the first two rows, for
// instance, fails at i = 0 and stops the build.
constexpr bool stages_in_order() {
  for (std::size_t i = 0; i < STAGES.size(); ++i) {
    if (STAGES[i].stage != ALL_TASK_STAGES[i] || static_cast<std::size_t>(STAGES[i].stage) != i) return false;
  }
  return true;
}
static_assert(stages_in_order());

}  // namespace

// The index is not checked, so the stage must be one of the declared enumerators.
std::string_view to_string(TaskStage stage) noexcept { return STAGES[static_cast<std::size_t>(stage)].name; }

TaskStage task_stage_from_string(std::string_view text) {
  for (const auto& row : STAGES) {
    if (row.name == text) return row.stage;
  }
  throw std::invalid_argument("unknown task stage");
}

std::string_view label(TaskStage stage) noexcept { return STAGES[static_cast<std::size_t>(stage)].label; }

std::string_view to_string(TaskStatus status) noexcept { return STATUS_NAMES[static_cast<std::size_t>(status)]; }

TaskStatus task_status_from_string(std::string_view text) {
  for (const auto status : ALL_TASK_STATUSES) {
    if (to_string(status) == text) return status;
  }
  throw std::invalid_argument("unknown task status");
}

std::string MediaSummary::text() const {
  // A summary with 0 videos and 6 images also gives this waiting text.
  if (video_count == 0) return "等待识别";
  return std::to_string(video_count) + " 个视频";
}

DownloadTask::DownloadTask(DownloadTaskFields fields) : DownloadTaskFields(std::move(fields)) {
  // The base fields are already in place here, so stage_text() sees the given stage and media. A
  // timeline that came with entries is kept as it is.
  if (timeline.empty()) timeline.push_back({_clock(), stage_text()});
}

std::string DownloadTask::stage_text() const {
  std::string text(label(stage));
  if (stage == TaskStage::MATCHED) {
    const std::string count = std::to_string(media.total_count());
    // The search resumes after the inserted digits. With 3 videos the label reads "AI已匹配 3
    // 个可下载资源". Searching for a single byte is sound in UTF-8, where an ASCII byte never occurs
    // inside a multi-byte character.
    for (auto pos = text.find('X'); pos != std::string::npos; pos = text.find('X', pos + count.size())) {
      text.replace(pos, 1, count);
    }
  }
  return text;
}

std::string DownloadTask::resource_summary() const {
  // A size of 0 means not known yet, so no size is shown.
  if (total_bytes <= 0) return media.text();
  return media.text() + " · " + _format_file_size(total_bytes);
}

bool DownloadTask::is_active() const noexcept {
  return status == TaskStatus::QUEUED || status == TaskStatus::ACTIVE || status == TaskStatus::PAUSED;
}

void DownloadTask::set_stage(TaskStage new_stage) {
  // Must come before stage_text() below, which reads the field. For MATCHED the media counts must
  // be set before this call too, because the timeline keeps the text as it was at that moment.
  stage = new_stage;
  updated_at = local_now();
  if (new_stage == TaskStage::COMPLETED) {
    status = TaskStatus::COMPLETED;
    can_retry = false;
    progress = 100;
    speed_text.clear();
    eta_text.clear();
  } else {
    // Also takes a paused or failed task back to ACTIVE; the error fields and can_retry keep their
    // values.
    status = TaskStatus::ACTIVE;
  }
  timeline.push_back({_clock(), stage_text()});
}

void DownloadTask::set_failed(const std::string& message, const std::string& code) {
  status = TaskStatus::FAILED;
  error_message = message;
  error_code = code;
  updated_at = local_now();
  timeline.push_back({_clock(), message});
}

std::string DownloadTask::_clock() { return format_time_of_day(local_now()); }

std::string DownloadTask::_format_file_size(std::int64_t byte_count) {
  const std::int64_t value = byte_count > 0 ? byte_count : 0;
  struct Unit {
    const char* name;
    std::int64_t divisor;
  };
  // Largest unit first, so the first match wins: 1536 gives "1.5 KB". The unit is chosen before
  // rounding, which is why 1048575 becomes "1024 KB" and not "1 MB".
  for (const Unit unit : {Unit{"GB", 1073741824}, Unit{"MB", 1048576}, Unit{"KB", 1024}}) {
    if (value >= unit.divisor) {
      const double quotient = static_cast<double>(value) / static_cast<double>(unit.divisor);
      return decimal::format_fixed_trimmed(quotient, 1) + " " + unit.name;
    }
  }
  return std::to_string(value) + " B";
}

std::filesystem::path default_demo_output_dir() {
  std::filesystem::path home;
  // An empty HOME counts as unset and the password database is asked instead. If neither gives a
  // folder, the result is the relative path "VelkoAiDownloads".
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  return home / "VelkoAiDownloads";
}

DownloadTask DownloadTask::demo_video(std::string title, std::optional<std::filesystem::path> output_dir) {
  return DownloadTask({.id = uuid::uuid4_hex(),
                       .title = std::move(title),
                       .output_dir = output_dir.value_or(default_demo_output_dir()),
                       .media = {.video_count = 1, .image_count = 0}});
}

DownloadTask DownloadTask::demo_gallery(std::string title, std::int64_t image_count,
                                        std::optional<std::filesystem::path> output_dir) {
  // The image count is stored but does not show in resource_summary(), which counts videos only.
  return DownloadTask({.id = uuid::uuid4_hex(),
                       .title = std::move(title),
                       .output_dir = output_dir.value_or(default_demo_output_dir()),
                       .media = {.video_count = 0, .image_count = image_count},
                       .quality_label = "高清图片"});
}

DownloadTask DownloadTask::demo_mixed(std::string title, std::int64_t image_count,
                                      std::optional<std::filesystem::path> output_dir) {
  return DownloadTask({.id = uuid::uuid4_hex(),
                       .title = std::move(title),
                       .output_dir = output_dir.value_or(default_demo_output_dir()),
                       .media = {.video_count = 1, .image_count = image_count}});
}

std::ostream& operator<<(std::ostream& os, const MediaSummary& value) {
  return os << "MediaSummary(video_count=" << value.video_count << ", image_count=" << value.image_count << ")";
}

std::ostream& operator<<(std::ostream& os, const TaskTimelineEntry& value) {
  return os << "TaskTimelineEntry(time_text='" << value.time_text << "', message='" << value.message << "')";
}

std::ostream& operator<<(std::ostream& os, const DownloadTask& value) {
  // Prints the identity and state only; the title, link, folder and error text stay out.
  return os << "DownloadTask(id='" << value.id << "', stage='" << to_string(value.stage) << "', status='"
            << to_string(value.status) << "', progress=" << value.progress << ")";
}

}  // namespace velko::models
