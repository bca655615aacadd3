/*
 * Converts a filled DownloadTask into the TaskView that the widgets display and compares its
 * fields with literal texts, then passes tasks straight to the list and the drawer. Both tests
 * build on one small task with two videos. The second reads the widgets' own labels, so it covers
 * the conversion and the display together.
 */
#include "app/ui/widgets/task_view.h"

#include "app/ui/widgets/task_detail_drawer.h"
#include "app/ui/widgets/task_list.h"
#include "app/ui/widgets/task_row.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace velko::ui {
namespace {

using models::DownloadTask;
using models::TaskStage;
using models::TaskStatus;

DownloadTask download(const std::string& id) {
  DownloadTask t({.id = id, .title = "夏日街景", .output_dir = "/data/素材", .media = {.video_count = 2}});
  return t;
}

TEST(TaskView, CarriesEveryDisplayValueOfADownloadTask) {
  DownloadTask t = download("abc");
  t.set_stage(TaskStage::MATCHED);
  // 1536 / 1024 = 1.5, the size expected in the resource summary.
  t.total_bytes = 1536;
  t.progress = 37;
  t.speed_text = "8.6 MB/s";
  t.downloaded_text = "1.5 KB";
  t.eta_text = "剩余约 12 秒";
  t.submitted_link = "https://video.example/s/1";
  t.quality_label = "1080P";
  t.downloaded_files = {"a.mp4"};
  // Failing comes after the stage change: the timeline must hold the matched text at index 1 and
  // the error at index 2, while the stage stays "matched".
  t.set_failed("无法写入保存目录，请检查空间或权限", "LOCAL_STORAGE_ERROR");
  const TaskView v = task_view(t);
  EXPECT_EQ(v.id, QStringLiteral("abc"));
  EXPECT_EQ(v.title, QStringLiteral("夏日街景"));
  EXPECT_EQ(v.output_dir, QStringLiteral("/data/素材"));
  EXPECT_EQ(v.video_count, 2);
  EXPECT_EQ(v.stage, QStringLiteral("matched"));
  EXPECT_EQ(v.status, QStringLiteral("failed"));
  EXPECT_EQ(v.stage_text, QStringLiteral("AI已匹配 2 个可下载资源"));
  EXPECT_EQ(v.resource_summary, QStringLiteral("2 个视频 · 1.5 KB"));
  EXPECT_EQ(v.quality_label, QStringLiteral("1080P"));
  EXPECT_EQ(v.downloaded_files, QStringList{"a.mp4"});
  EXPECT_TRUE(v.can_continue_download());
  ASSERT_EQ(v.timeline.size(), 3);
  EXPECT_EQ(v.timeline.at(1).message, QStringLiteral("AI已匹配 2 个可下载资源"));
  EXPECT_EQ(v.timeline.at(2).message, v.error_message);

  // The byte 0xFF can't occur in UTF-8, so the conversion must throw rather than show a damaged
  // title.
  t.title = "bad \xff";
  EXPECT_THROW(task_view(t), std::invalid_argument);
}

TEST(TaskView, WidgetsTakeDownloadTasksDirectly) {
  DownloadTask a = download("a");
  DownloadTask b = download("b");
  b.set_stage(TaskStage::DOWNLOADING);
  TaskList list;
  list.set_tasks(std::vector<DownloadTask>{a, b});
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"b", "a"}));
  EXPECT_EQ(list.row_for("b")->control_button->text(), QStringLiteral("暂停"));
  b.status = TaskStatus::PAUSED;
  list.update_task(b);
  EXPECT_EQ(list.row_for("b")->control_button->text(), QStringLiteral("继续"));
  TaskDetailDrawer drawer;
  drawer.set_task(b);
  EXPECT_EQ(drawer.task_id(), QStringLiteral("b"));
  // The drawer still shows the stage's text although the task is paused.
  EXPECT_EQ(drawer.status_label->text(), QStringLiteral("正在下载资源"));
}

}  // namespace
}  // namespace velko::ui
