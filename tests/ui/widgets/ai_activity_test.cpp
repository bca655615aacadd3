/*
 * Feeds task lists to a panel and reads back its labels, icons and layout to check what the user
 * would see. Two tests use fixed lists with literal text; the third sends a run of lists through
 * one panel and compares each result with lines worked out separately from the tasks. Replaced
 * widgets may still await deferred deletion, so pending deletes are flushed after an update and
 * before child widgets are counted.
 */
#include "app/ui/widgets/ai_activity.h"

#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "support/widgets_tasks.h"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velko::ui {
namespace {

using testing::sample_task;

// No event loop runs between the steps of a test, so a widget given to deleteLater would remain a
// child and still be found by findChildren. The null receiver delivers the pending deletes of all
// objects.
void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Searches the ownership tree, not the layout, so a discarded row counts until it is really
// deleted. Call flush_deletes first when the count matters.
QList<QFrame*> rows(const AiActivityPanel& p) {
  return p.events_host->findChildren<QFrame*>(QStringLiteral("activityRow"), Qt::FindDirectChildrenOnly);
}

TEST(AiActivityPanel, WaitingStateOnConstructionAndAfterAnEmptyList) {
  AiActivityPanel panel;
  EXPECT_EQ(panel.objectName(), QStringLiteral("activityPanel"));
  EXPECT_EQ(panel.summary_label->text(), QStringLiteral("等待处理指令"));
  EXPECT_EQ(panel.visible_text(), QStringLiteral("AI处理进度 等待处理指令 等待处理指令，粘贴素材后即可开始"));
  // Puts a row up first, so that the empty list that follows has something to remove.
  panel.set_tasks({sample_task("a")});
  panel.set_tasks(QList<TaskView>{});
  flush_deletes();
  EXPECT_TRUE(rows(panel).isEmpty());
  // findChildren also finds hidden labels, so a second placeholder left beside the first would
  // give 2 here.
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
  // The repeated call must leave three rows, not add three more to the old ones.
  panel.set_tasks(tasks);
  flush_deletes();
  EXPECT_EQ(panel.summary_label->text(), QStringLiteral("5 个本地任务"));
  const auto shown = rows(panel);
  ASSERT_EQ(shown.size(), 3);
  EXPECT_EQ(panel.visible_text(), QStringLiteral("AI处理进度 5 个本地任务 失败 网络不稳定 37% · 1.2 MB/s "
                                                 "完成 AI素材处理完成 100% 新任务 正在读取素材内容"));
  // Labels are indexed in child order: 0 is the icon and 3 the metadata. Reordering the labels in
  // a row breaks these checks.
  const auto labels = [&](int i) { return shown[i]->findChildren<QLabel*>(); };
  // Pixmaps have no equality operator, so both sides become images, which compare by content.
  EXPECT_EQ(labels(0)[0]->pixmap().toImage(), icon_pixmap("retry", 15, COLORS["error"]).toImage());
  EXPECT_EQ(labels(1)[0]->pixmap().toImage(), icon_pixmap("shield", 15, COLORS["brand"]).toImage());
  EXPECT_EQ(labels(2)[0]->pixmap().toImage(), icon_pixmap("spark", 15, COLORS["brand"]).toImage());
  EXPECT_EQ(labels(2)[3]->text(), QString());  // no progress, no speed

  // An empty error and zero progress must vanish without a trace: the failed line shrinks to its
  // title and speed, with no "0%", separator or double space.
  failed.error_message.clear();
  failed.progress = 0;
  panel.set_tasks({failed, speedy});
  EXPECT_EQ(panel.visible_text(), QStringLiteral("AI处理进度 2 个本地任务 失败 1.2 MB/s AI智能素材 s 正在读取素材内容 8.6 MB/s"));
}


// What each line shows, read from its labels: icon, title, stage, metadata.
struct Shown {
  QImage icon;
  QString title, stage, meta;
  // Memberwise equality lets EXPECT_EQ compare whole lists, with the icons compared by pixels.
  bool operator==(const Shown&) const = default;
};

// Walks the layout rather than the children, so the result has on-screen order and omits rows no
// longer laid out. rows() covers the other side by counting children.
QList<Shown> shown_lines(const AiActivityPanel& p) {
  QList<Shown> out;
  for (int i = 0; i < p.events_layout->count(); ++i) {
    QWidget* line = p.events_layout->itemAt(i)->widget();
    // Spacers and nested layouts have no widget, and the waiting placeholder has another object
    // name; neither is a task line.
    if (line == nullptr || line->objectName() != u"activityRow") continue;
    const auto label = [&](const char* name) {
      return line->findChild<QLabel*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly)->text();
    };
    out.append({line->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)[0]->pixmap().toImage(),
                label("activityTaskTitle"), label("activityStage"), label("activityMetadata")});
  }
  return out;
}

// Derives a line from the task alone. Failure is tested before completion and swaps the stage for
// the error message. Progress 12 with speed "3 MB/s" gives "12% · 3 MB/s"; progress 100 without a
// speed gives just "100%".
Shown expected(const TaskView& t) {
  const bool failed = t.is_failed();
  const char* icon = failed ? "retry" : t.is_completed() ? "shield" : "spark";
  QStringList meta;
  if (t.progress != 0) meta << QString::number(t.progress) + u'%';
  if (!t.speed_text.isEmpty()) meta << t.speed_text;
  return {icon_pixmap(icon, 15, failed ? COLORS["error"] : COLORS["brand"]).toImage(), t.title,
          failed ? t.error_message : t.stage_text, meta.join(QStringLiteral(" · "))};
}

// Lines are rewritten in place: after any run of lists the panel shows exactly the first three
// tasks of the latest list, in its order, and nothing of an earlier one.
TEST(AiActivityPanel, LinesFollowTheLatestListWhateverItsOrderLengthAndStates) {
  TaskView a = sample_task("a", "active", "downloading");
  a.progress = 12;
  a.speed_text = QStringLiteral("3 MB/s");
  TaskView b = sample_task("b", "failed");
  b.error_message = QStringLiteral("网络不稳定");
  TaskView c = sample_task("c", "completed", "completed");
  c.progress = 100;
  const TaskView d = sample_task("d");
  TaskView a_done = a;
  a_done.status = QStringLiteral("completed");
  a_done.progress = 100;
  a_done.speed_text.clear();
  // The old error message is kept on purpose: once the status is no longer failed, the line must
  // show the stage text instead.
  TaskView b_retried = b;
  b_retried.status = QStringLiteral("queued");
  const QList<QList<TaskView>> steps = {
      {a, b, c, d},          // four tasks, three lines
      {d, a, b, c},          // a new first task moves the others down
      {a_done, b, d},        // states change in place, one task less
      {b_retried},           // one line
      {},                    // waiting
      {c, a, b_retried, d},  // lines again after waiting
      {c, a, b_retried, d},  // the same list again
      {c, a},
  };
  // One panel serves all steps, so anything left over from an earlier list would show up in a
  // later comparison.
  AiActivityPanel panel;
  for (qsizetype n = 0; n < steps.size(); ++n) {
    SCOPED_TRACE("step " + std::to_string(n));
    const QList<TaskView>& tasks = steps[n];
    panel.set_tasks(tasks);
    flush_deletes();
    QList<Shown> want;
    QStringList texts = {QStringLiteral("AI处理进度")};
    for (qsizetype i = 0; i < std::min<qsizetype>(3, tasks.size()); ++i) {
      want << expected(tasks[i]);
      QStringList parts;
      // Empty parts are dropped before joining, which keeps double spaces out of the expected
      // text.
      for (const QString& part : {want.last().title, want.last().stage, want.last().meta}) {
        if (!part.isEmpty()) parts << part;
      }
      texts << parts.join(u' ');
    }
    EXPECT_EQ(shown_lines(panel), want);
    EXPECT_EQ(rows(panel).size(), want.size());
    const auto waiting = panel.events_host->findChildren<QLabel*>(QStringLiteral("activityEmpty"));
    EXPECT_EQ(waiting.size(), tasks.isEmpty() ? 1 : 0);
    if (tasks.isEmpty()) {
      EXPECT_EQ(panel.visible_text(), QStringLiteral("AI处理进度 等待处理指令 等待处理指令，粘贴素材后即可开始"));
    } else {
      // The count goes between the heading and the lines, and covers the whole list: step 0 says 4
      // while showing three lines.
      texts.insert(1, QString::number(tasks.size()) + QStringLiteral(" 个本地任务"));
      EXPECT_EQ(panel.visible_text(), texts.join(u' '));
    }
    // The layout must hold nothing but the lines, or the single placeholder, so no spacer or stale
    // item may build up.
    EXPECT_EQ(panel.events_layout->count(), tasks.isEmpty() ? 1 : want.size());
  }
  // The window's snapshots: only the leading ones are read, the count is the whole list's.
  std::vector<models::DownloadTask> many(7);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].id = "t" + std::to_string(i);
    many[i].title = "任务 " + std::to_string(i);
  }
  panel.set_tasks(many);
  EXPECT_EQ(panel.summary_label->text(), QStringLiteral("7 个本地任务"));
  ASSERT_EQ(shown_lines(panel).size(), 3);
  // Titles count from 0, so the third line is task 2.
  EXPECT_EQ(shown_lines(panel)[2].title, QStringLiteral("任务 2"));
  // Here the total comes separately from the tasks: the summary must say 120 although only two
  // tasks are passed and shown.
  panel.set_leading_tasks(120, std::vector<models::DownloadTask>(many.begin(), many.begin() + 2));
  EXPECT_EQ(panel.summary_label->text(), QStringLiteral("120 个本地任务"));
  EXPECT_EQ(shown_lines(panel).size(), 2);
}

}  // namespace
}  // namespace velko::ui
