#include "app/ui/widgets/ai_activity.h"

#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "support/widgets_tasks.h"

#include <QCoreApplication>
#include <QLabel>
#include <gtest/gtest.h>

namespace velko::ui {
namespace {

using testing::sample_task;

void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

QList<QFrame*> rows(const AiActivityPanel& p) {
  return p.events_host->findChildren<QFrame*>(QStringLiteral("activityRow"), Qt::FindDirectChildrenOnly);
}

TEST(AiActivityPanel, WaitingStateOnConstructionAndAfterAnEmptyList) {
  AiActivityPanel panel;
  EXPECT_EQ(panel.objectName(), QStringLiteral("activityPanel"));
  EXPECT_EQ(panel.summary_label->text(), QStringLiteral("等待处理指令"));
  EXPECT_EQ(panel.visible_text(), QStringLiteral("AI处理进度 等待处理指令 等待处理指令，粘贴素材后即可开始"));
  panel.set_tasks({sample_task("a")});
  panel.set_tasks(QList<TaskView>{});
  flush_deletes();
  EXPECT_TRUE(rows(panel).isEmpty());
  EXPECT_EQ(panel.events_host->findChildren<QLabel*>(QStringLiteral("activityEmpty")).size(), 1);
  EXPECT_EQ(panel.summary_label->text(), QStringLiteral("等待处理指令"));
}

TEST(AiActivityPanel, CountsAllTasksAndListsTheFirstThree) {
  AiActivityPanel panel;
  TaskView failed = sample_task("f", "failed");
  failed.title = QStringLiteral("失败");
  failed.error_message = QStringLiteral("网络不稳定");
  failed.progress = 37;
  failed.speed_text = QStringLiteral("1.2 MB/s");
  TaskView done = sample_task("c", "completed", "completed");
  done.title = QStringLiteral("完成");
  done.stage_text = QStringLiteral("AI素材处理完成");
  done.progress = 100;
  TaskView fresh = sample_task("q");
  fresh.title = QStringLiteral("新任务");
  TaskView speedy = sample_task("s", "active", "downloading");
  speedy.speed_text = QStringLiteral("8.6 MB/s");
  const QList<TaskView> tasks = {failed, done, fresh, speedy, sample_task("x")};
  panel.set_tasks(tasks);
  panel.set_tasks(tasks);
  flush_deletes();
  EXPECT_EQ(panel.summary_label->text(), QStringLiteral("5 个本地任务"));
  const auto shown = rows(panel);
  ASSERT_EQ(shown.size(), 3);
  EXPECT_EQ(panel.visible_text(), QStringLiteral("AI处理进度 5 个本地任务 失败 网络不稳定 37% · 1.2 MB/s "
                                                 "完成 AI素材处理完成 100% 新任务 正在读取素材内容"));
  const auto labels = [&](int i) { return shown[i]->findChildren<QLabel*>(); };
  EXPECT_EQ(labels(0)[0]->pixmap().toImage(), icon_pixmap("retry", 15, COLORS["error"]).toImage());
  EXPECT_EQ(labels(1)[0]->pixmap().toImage(), icon_pixmap("shield", 15, COLORS["brand"]).toImage());
  EXPECT_EQ(labels(2)[0]->pixmap().toImage(), icon_pixmap("spark", 15, COLORS["brand"]).toImage());
  EXPECT_EQ(labels(2)[3]->text(), QString());  // no progress, no speed

  failed.error_message.clear();
  failed.progress = 0;
  panel.set_tasks({failed, speedy});
  EXPECT_EQ(panel.visible_text(), QStringLiteral("AI处理进度 2 个本地任务 失败 1.2 MB/s AI智能素材 s 正在读取素材内容 8.6 MB/s"));
}

}  // namespace
}  // namespace velko::ui
