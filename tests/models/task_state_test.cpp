/*
 * Pins down the download task: the names of its stages and statuses, what its transitions change,
 * and the texts derived from its fields. A new task starts its timeline with a line for its stage;
 * set_stage() and set_failed() then each add a line and move the status. Assigning a field
 * directly does neither, which the tests use to set up a situation before calling a transition.
 * Media texts and counts follow the videos alone, even where images are present.
 */
#include "app/models/task_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace velko::models {
namespace {

bool looks_like_clock(const std::string& t) {
  // The length is tested first, so the fixed positions read here and below exist.
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  // Two-digit strings order the same way as their numbers, so "23" passes and "24" does not. This
  // holds only because the loop above has admitted nothing but digits.
  return t.substr(0, 2) < "24" && t.substr(3, 2) < "60" && t.substr(6, 2) < "60";
}

// Upper-case digits and dashes are refused, so a UUID in its usual dashed form would not pass.
bool is_hex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// With no argument the media counts take their defaults; the id, title and folder are fixed so
// that two such tasks differ only in what a test changes.
DownloadTask plain_task(MediaSummary media = {}) {
  return DownloadTask({.id = "t1", .title = "标题", .output_dir = "/out", .media = media});
}

TEST(TaskStage, LabelsStringsAndRefusals) {
  const std::vector<std::tuple<TaskStage, std::string, std::string>> rows = {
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
  };
  // A stage added to the enum's list without a row here fails at once, before the loop indexes
  // past the shorter list.
  ASSERT_EQ(ALL_TASK_STAGES.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [stage, name, text] = rows[i];
    EXPECT_EQ(ALL_TASK_STAGES[i], stage);
    EXPECT_EQ(to_string(stage), name);
    EXPECT_EQ(task_stage_from_string(name), stage);
    // The label of MATCHED keeps a literal X; the count is filled in only by a task, as
    // stage_text() and the timeline show further down.
    EXPECT_EQ(label(stage), text);
  }
  // There is no trimming and no prefix matching: "reading " and "complete" are refused like any
  // unknown word.
  for (const char* bad : {"Reading", "READING", "", "complete", "reading "}) {
    EXPECT_THROW(task_stage_from_string(bad), std::invalid_argument) << bad;
  }
}

TEST(TaskStatus, StringsAndRefusals) {
  const std::vector<std::pair<TaskStatus, std::string>> rows = {
      {TaskStatus::QUEUED, "queued"},       {TaskStatus::ACTIVE, "active"}, {TaskStatus::PAUSED, "paused"},
      {TaskStatus::COMPLETED, "completed"}, {TaskStatus::FAILED, "failed"}, {TaskStatus::CANCELLED, "cancelled"}};
  ASSERT_EQ(ALL_TASK_STATUSES.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(ALL_TASK_STATUSES[i], rows[i].first);
    EXPECT_EQ(to_string(rows[i].first), rows[i].second);
    EXPECT_EQ(task_status_from_string(rows[i].second), rows[i].first);
  }
  // The spelling with one l is refused too; stored or received names must use "cancelled".
  for (const char* bad : {"Queued", "canceled", "", "INTERRUPTED"}) {
    EXPECT_THROW(task_status_from_string(bad), std::invalid_argument) << bad;
  }
}

TEST(MediaSummary, TextAndCount) {
  // Six images without a video still read as waiting for recognition, and their total is 0.
  EXPECT_EQ((MediaSummary{.video_count = 0, .image_count = 6}).text(), "等待识别");
  EXPECT_EQ((MediaSummary{.video_count = 0, .image_count = 6}).total_count(), 0);
  EXPECT_EQ((MediaSummary{.video_count = 3, .image_count = 8}).text(), "3 个视频");
  EXPECT_EQ((MediaSummary{.video_count = 3, .image_count = 8}).total_count(), 3);
}

TEST(DownloadTask, Defaults) {
  const DownloadTask task = plain_task();
  EXPECT_EQ(task.status, TaskStatus::QUEUED);
  EXPECT_EQ(task.stage, TaskStage::READING);
  EXPECT_EQ(task.quality_mode, "auto_original_first");
  EXPECT_EQ(task.quality_label, "原画");
  EXPECT_TRUE(task.can_retry);
  EXPECT_EQ(task.progress, 0);
  EXPECT_EQ(task.total_bytes, 0);
  EXPECT_TRUE(task.downloaded_files.empty());
  // Both times may be equal on a new task, so only their order is required.
  EXPECT_LE(task.created_at, task.updated_at);
  ASSERT_EQ(task.timeline.size(), 1u);
  EXPECT_EQ(task.timeline[0].message, "正在读取素材内容");
  EXPECT_TRUE(looks_like_clock(task.timeline[0].time_text)) << task.timeline[0].time_text;
  // A queued task already counts as active, before any work has begun.
  EXPECT_TRUE(task.is_active());
}

TEST(DownloadTask, ConstructionKeepsAGivenTimelineAndStage) {
  // A timeline passed in is kept as it is, with no opening line for the stage added to it.
  const DownloadTask given({.id = "t",
                            .title = "t",
                            .output_dir = "/o",
                            .media = {},
                            .timeline = {{"01:02:03", "one"}, {"04:05:06", "two"}}});
  EXPECT_EQ(given.timeline, (std::vector<TaskTimelineEntry>{{"01:02:03", "one"}, {"04:05:06", "two"}}));

  // With no timeline given, the opening line comes from the given stage and counts the 2 videos,
  // not the 5 images. The status is kept as well and does not follow from the stage.
  const DownloadTask matched({.id = "t", .title = "t", .output_dir = "/o", .media = {.video_count = 2, .image_count = 5},
                              .stage = TaskStage::MATCHED, .status = TaskStatus::FAILED});
  ASSERT_EQ(matched.timeline.size(), 1u);
  EXPECT_EQ(matched.timeline[0].message, "AI已匹配 2 个可下载资源");
  EXPECT_EQ(matched.status, TaskStatus::FAILED);

  DownloadTask images_only = plain_task({.video_count = 0, .image_count = 6});
  // Assigned directly, so no timeline line is added; stage_text() works from the current stage and
  // media when it is called.
  images_only.stage = TaskStage::MATCHED;
  EXPECT_EQ(images_only.stage_text(), "AI已匹配 0 个可下载资源");
}

TEST(DownloadTask, SetStageCompleted) {
  DownloadTask task = plain_task({.video_count = 1});
  // These fields get values first, so that the checks can tell what completion resets from what it
  // leaves alone.
  task.progress = 68;
  task.speed_text = "8.6 MB/s";
  task.eta_text = "剩余约 12 秒";
  task.downloaded_text = "12 MB / 70 MB";
  task.error_code = "NETWORK_UNSTABLE";
  const auto before = task.updated_at;
  // Completion is the one stage tested here that ends the task: it forces progress to 100, rules
  // out a retry and empties speed and remaining time. The downloaded amount and an earlier error
  // code stay.
  task.set_stage(TaskStage::COMPLETED);
  EXPECT_EQ(task.status, TaskStatus::COMPLETED);
  EXPECT_FALSE(task.can_retry);
  EXPECT_EQ(task.progress, 100);
  EXPECT_EQ(task.speed_text, "");
  EXPECT_EQ(task.eta_text, "");
  EXPECT_EQ(task.downloaded_text, "12 MB / 70 MB");
  EXPECT_EQ(task.error_code, "NETWORK_UNSTABLE");
  // Two readings of the clock may coincide, so equal times are accepted.
  EXPECT_GE(task.updated_at, before);
  ASSERT_EQ(task.timeline.size(), 2u);
  EXPECT_EQ(task.timeline.back().message, "AI素材处理完成");
  EXPECT_FALSE(task.is_active());
}

TEST(DownloadTask, SetStageOtherwiseActivatesAndKeepsTheFailure) {
  DownloadTask task = plain_task({.video_count = 3});
  task.set_failed("网络连接不稳定，正在智能重试", "NETWORK_UNSTABLE");
  task.progress = 40;
  task.can_retry = false;
  // Going on after a failure makes the task active again but does not clear the error, the
  // progress or the retry flag; a caller that wants them reset must do so itself.
  task.set_stage(TaskStage::DOWNLOADING);
  EXPECT_EQ(task.status, TaskStatus::ACTIVE);
  EXPECT_EQ(task.error_message, "网络连接不稳定，正在智能重试");
  EXPECT_EQ(task.error_code, "NETWORK_UNSTABLE");
  EXPECT_EQ(task.progress, 40);
  EXPECT_FALSE(task.can_retry);
  task.set_stage(TaskStage::MATCHED);
  task.set_stage(TaskStage::MATCHED);  // a stage may be set again; each call adds a line
  // One opening line, one for the failure and three for the stages make five, so the two MATCHED
  // lines are at 3 and 4.
  ASSERT_EQ(task.timeline.size(), 5u);
  EXPECT_EQ(task.timeline[3].message, "AI已匹配 3 个可下载资源");
  EXPECT_EQ(task.timeline[4].message, "AI已匹配 3 个可下载资源");
}

TEST(DownloadTask, SetFailed) {
  DownloadTask task = plain_task();
  task.stage = TaskStage::DOWNLOADING;
  task.progress = 55;
  task.error_code = "OLD";
  // Without a code the old one is cleared, so "OLD" cannot be taken for the cause of the new
  // failure. Stage and progress stay where the task broke off.
  task.set_failed("x");
  EXPECT_EQ(task.status, TaskStatus::FAILED);
  EXPECT_EQ(task.error_message, "x");
  EXPECT_EQ(task.error_code, "");
  EXPECT_EQ(task.stage, TaskStage::DOWNLOADING);
  EXPECT_EQ(task.progress, 55);
  EXPECT_TRUE(task.can_retry);
  EXPECT_EQ(task.timeline.back().message, "x");
  EXPECT_TRUE(looks_like_clock(task.timeline.back().time_text));
  task.set_failed("y", "any text at all");
  EXPECT_EQ(task.error_code, "any text at all");
}

TEST(DownloadTask, IsActiveByStatus) {
  DownloadTask task = plain_task();
  // Goes through the full list of statuses, so a new one must be placed on one side or the other;
  // paused counts as active.
  for (const auto status : ALL_TASK_STATUSES) {
    task.status = status;
    const bool expected = status == TaskStatus::QUEUED || status == TaskStatus::ACTIVE || status == TaskStatus::PAUSED;
    EXPECT_EQ(task.is_active(), expected) << to_string(status);
  }
}

TEST(DownloadTask, CopiesShareNothing) {
  DownloadTask original = plain_task({.video_count = 1});
  original.downloaded_files = {"a.mp4"};
  DownloadTask copy = original;
  // Equal right after copying; then the lists, an existing timeline entry and the nested media are
  // changed in the copy alone.
  EXPECT_EQ(copy, original);
  copy.timeline.push_back({"00:00:00", "only in the copy"});
  copy.timeline[0].message = "changed";
  copy.media.video_count = 9;
  copy.downloaded_files.push_back("b.mp4");
  EXPECT_EQ(original.timeline.size(), 1u);
  EXPECT_EQ(original.timeline[0].message, "正在读取素材内容");
  EXPECT_EQ(original.media.video_count, 1);
  EXPECT_EQ(original.downloaded_files.size(), 1u);
}

TEST(DownloadTask, FileSizeTable) {
  // The unit is chosen before rounding, so 1048575 bytes is still 1024 KB and not 1 MB. One
  // decimal is kept unless it is zero: 1075 / 1024 is about 1.05 and prints as 1, while 1280 /
  // 1024 is exactly 1.25 and prints as 1.2. GB is the largest unit, hence 5120 GB, and negative
  // sizes read as 0 B.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-5, "0 B"},           {0, "0 B"},           {1023, "1023 B"},          {1024, "1 KB"},
      {1075, "1 KB"},        {1280, "1.2 KB"},     {1536, "1.5 KB"},          {10240, "10 KB"},
      {102400, "100 KB"},    {1048575, "1024 KB"}, {1048576, "1 MB"},         {1073741823, "1024 MB"},
      {1073741824, "1 GB"},  {1610612736, "1.5 GB"}, {5497558138880, "5120 GB"}, {2 * 1048576, "2 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(DownloadTask::_format_file_size(bytes), text) << bytes;
}

TEST(DownloadTask, ResourceSummary) {
  DownloadTask task = plain_task({.video_count = 1});
  EXPECT_EQ(task.resource_summary(), "1 个视频");
  // The size is appended only when it is above 0; a negative total is treated like an unknown one.
  task.total_bytes = -1;
  EXPECT_EQ(task.resource_summary(), "1 个视频");
  task.total_bytes = 512;
  EXPECT_EQ(task.resource_summary(), "1 个视频 · 512 B");
  task.total_bytes = 1536;
  EXPECT_EQ(task.resource_summary(), "1 个视频 · 1.5 KB");
  // The two halves are independent: a known size is shown even when no video has been counted.
  task.media.video_count = 0;
  EXPECT_EQ(task.resource_summary(), "等待识别 · 1.5 KB");
}

TEST(DownloadTask, DemoTasks) {
  const DownloadTask video = DownloadTask::demo_video("演示", "/tmp/demo");
  EXPECT_TRUE(is_hex32(video.id)) << video.id;
  EXPECT_EQ(video.title, "演示");
  EXPECT_EQ(video.output_dir, "/tmp/demo");
  EXPECT_EQ(video.media, (MediaSummary{.video_count = 1, .image_count = 0}));
  EXPECT_EQ(video.quality_label, "原画");
  // Each call makes a new id, so two demo tasks can stand in one list without clashing.
  EXPECT_NE(DownloadTask::demo_video().id, DownloadTask::demo_video().id);
  EXPECT_EQ(DownloadTask::demo_video().title, "夏日街景素材");

  const DownloadTask gallery = DownloadTask::demo_gallery();
  EXPECT_EQ(gallery.title, "生活方式图集");
  EXPECT_EQ(gallery.media, (MediaSummary{.video_count = 0, .image_count = 6}));
  EXPECT_EQ(gallery.quality_label, "高清图片");
  EXPECT_EQ(gallery.media.text(), "等待识别");
  EXPECT_TRUE(is_hex32(gallery.id));

  const DownloadTask mixed = DownloadTask::demo_mixed();
  EXPECT_EQ(mixed.title, "品牌活动混合素材");
  EXPECT_EQ(mixed.media, (MediaSummary{.video_count = 1, .image_count = 8}));
  // The second argument sets the number of images, in place of the 8 used above.
  EXPECT_EQ(DownloadTask::demo_mixed("m", 2).media.image_count, 2);
}

TEST(DownloadTask, DemoFolderIsUnderHome) {
  const char* saved = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the pointer getenv returned.
  const std::string previous = saved ? saved : "";
  ::setenv("HOME", "/home/demo-user", 1);
  // The folder is worked out from HOME at the time of the call, so the changed value takes effect
  // without a restart.
  EXPECT_EQ(DownloadTask::demo_gallery().output_dir, std::filesystem::path("/home/demo-user/VelkoAiDownloads"));
  EXPECT_EQ(DownloadTask::demo_video().output_dir, std::filesystem::path("/home/demo-user/VelkoAiDownloads"));
  // A variable that was not set is removed again, not left empty, so later tests in this process
  // see the environment they started with. The checks above do not abort the test, so this point
  // is reached even when they fail.
  if (saved) {
    ::setenv("HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace velko::models
