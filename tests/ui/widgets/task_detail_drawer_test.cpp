/*
 * Checks the drawer that shows one task in detail: what it displays before any task, after
 * set_task(), and when the same drawer is refilled from another task. set_task() has to overwrite
 * the traces of the task before it, so several tests reuse one drawer on purpose. visible_text()
 * serves as a summary of all the parts in a fixed order. Timeline rows that were replaced are
 * destroyed later by the event system, so tests that count them call flush_deletes() first.
 */
#include "app/ui/widgets/task_detail_drawer.h"

#include "support/widgets_tasks.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace velko::ui {
namespace {

using testing::sample_task;

// Objects released with deleteLater() live until their DeferredDelete event is delivered. A null
// receiver delivers it for all of them at once, without running an event loop.
void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

QStringList timeline_texts(const TaskDetailDrawer& d) {
  QStringList texts;
  // The last layout item is no row: the layout counts 3 items for two timeline entries and 1 for
  // none. Reading it as a label would dereference null.
  for (int i = 0; i < d.timeline_layout->count() - 1; ++i) {
    texts << qobject_cast<QLabel*>(d.timeline_layout->itemAt(i)->widget())->text();
  }
  return texts;
}

const QString NOTE = QStringLiteral("本地诊断已启用隐私保护；不记录素材链接、资源地址或账号凭据。");

TEST(TaskDetailDrawer, InitialState) {
  TaskDetailDrawer d;
  EXPECT_EQ(d.objectName(), QStringLiteral("taskDetailDrawer"));
  EXPECT_EQ(d.property("card").toBool(), true);
  EXPECT_EQ(d.minimumWidth(), 420);
  EXPECT_EQ(d.maximumWidth(), 420);
  EXPECT_EQ(d.task_id(), QString());
  // The parts are joined by single spaces, and empty ones keep their separator: status, summary,
  // link heading, link, folder and files are empty here, which leaves seven spaces between the
  // title and the task number.
  EXPECT_EQ(d.visible_text(), QStringLiteral("任务详情 请选择任务") + QString(7, u' ') +
                                  QStringLiteral("任务编号：-- ") + NOTE);
  EXPECT_TRUE(d.retry_button->isHidden());
  EXPECT_EQ(d.diagnostics_toggle->text(), QStringLiteral("异常诊断 ▸"));
  EXPECT_EQ(d.status_label->styleSheet(), QStringLiteral("color:#4F46E5;font-weight:700;"));
}

TEST(TaskDetailDrawer, ShowsEveryPartOfATask) {
  TaskDetailDrawer d;
  TaskView t = sample_task("0123456789abcdef0123456789abcdef", "active", "downloading");
  // Title, link and folder contain tags to show that text from outside appears literally and is
  // not rendered as markup.
  t.title = QStringLiteral("<i>夏日</i>");
  t.stage_text = QStringLiteral("正在下载资源");
  t.resource_summary = QStringLiteral("1 个视频 · 1.5 MB");
  t.quality_label = QStringLiteral("1080P");
  t.submitted_link = QStringLiteral("https://v.example/x?a=<b>");
  t.output_dir = QStringLiteral("/data/素材<b>");
  // Six files are one more than the drawer names: five appear, followed by the total.
  t.downloaded_files = {"a", "b", "c", "d", "e", "f"};
  t.timeline = {{"09:05:07", "正在读取素材内容"}, {"09:05:09", "AI正在识别素材"}};
  d.set_task(t);
  EXPECT_EQ(d.task_id(), t.id);
  EXPECT_EQ(d.title_label->text(), QStringLiteral("<i>夏日</i>"));
  EXPECT_EQ(d.title_label->textFormat(), Qt::PlainText);
  EXPECT_EQ(d.output_label->textFormat(), Qt::PlainText);
  EXPECT_EQ(d.summary_label->text(), QStringLiteral("1 个视频 · 1.5 MB · 1080P优先"));
  EXPECT_FALSE(d.source_link_label->isHidden());
  EXPECT_FALSE(d.source_title->isHidden());
  EXPECT_EQ(d.files_label->text(), QStringLiteral("已保存：a、b、c、d、e 等 6 个文件"));
  EXPECT_EQ(d.task_id_label->text(), QStringLiteral("任务编号：0123456789ab"));
  EXPECT_EQ(timeline_texts(d), (QStringList{"09:05:07\u3000正在读取素材内容", "09:05:09\u3000AI正在识别素材"}));
  EXPECT_TRUE(d.retry_button->isHidden());
  EXPECT_EQ(d.visible_text(),
            QStringLiteral("任务详情 <i>夏日</i> 正在下载资源 1 个视频 · 1.5 MB · 1080P优先 用户提交链接 "
                           "https://v.example/x?a=<b> /data/素材<b> 已保存：a、b、c、d、e 等 6 个文件 "
                           "任务编号：0123456789ab ") +
                NOTE + QStringLiteral(" 09:05:07\u3000正在读取素材内容 09:05:09\u3000AI正在识别素材"));

  // Refilled from a task without link, files or timeline; rows are replaced, not added.
  d.set_task(t);
  // The replaced rows have to be gone before the layout is counted. Two entries plus the trailing
  // item make 3; rows added to the old ones would make 5.
  flush_deletes();
  EXPECT_EQ(d.timeline_layout->count(), 3);
  TaskView bare = sample_task("short");
  bare.timeline.clear();
  bare.downloaded_files = {};
  d.set_task(bare);
  flush_deletes();
  EXPECT_TRUE(d.source_title->isHidden());
  EXPECT_TRUE(d.source_link_label->isHidden());
  EXPECT_TRUE(d.files_label->isHidden());
  EXPECT_EQ(d.files_label->text(), QString());
  // The number is cut to 12 characters, so an id of five is shown whole.
  EXPECT_EQ(d.task_id_label->text(), QStringLiteral("任务编号：short"));
  EXPECT_EQ(d.timeline_layout->count(), 1);
  EXPECT_TRUE(d.findChildren<QLabel*>(QString(), Qt::FindChildrenRecursively).size() > 0);
}

TEST(TaskDetailDrawer, TaskNumberFromAHistoryFileIsNeverMarkup) {
  TaskDetailDrawer d;
  // Twelve characters that Qt's automatic format would take as an image to load.
  d.set_task(sample_task(QStringLiteral("<img src=/x>0123456789abcdef")));
  EXPECT_EQ(d.task_id_label->text(), QStringLiteral("任务编号：<img src=/x>"));
  // Confirms that the sample really would pass for rich text; otherwise the format check below
  // would prove little.
  ASSERT_TRUE(Qt::mightBeRichText(d.task_id_label->text()));
  EXPECT_EQ(d.task_id_label->textFormat(), Qt::PlainText);
}

TEST(TaskDetailDrawer, SavedFilesUpToFiveHaveNoCount) {
  TaskDetailDrawer d;
  struct Case {
    QStringList files;
    QString text;
  };
  // Five files is the largest number listed without a total.
  for (const Case& c : {Case{{"a.mp4"}, "已保存：a.mp4"}, Case{{"a", "b", "c", "d", "e"}, "已保存：a、b、c、d、e"}}) {
    TaskView t = sample_task("t");
    t.downloaded_files = c.files;
    d.set_task(t);
    EXPECT_EQ(d.files_label->text(), c.text);
    EXPECT_FALSE(d.files_label->isHidden());
  }
}

TEST(TaskDetailDrawer, RetryButtonAndStatusColour) {
  struct Case {
    const char* name;
    QString status;
    QString message;
    bool can_retry;
    QString code;
    bool shown;
    QString text;
    QString style;
  };
  const QString red = QStringLiteral("color:#DC2626;font-weight:700;");
  const QString blue = QStringLiteral("color:#4F46E5;font-weight:700;");
  // The button needs both can_retry and a message, whatever the status: "no message" hides it,
  // while the active task with an old error shows it. The colour follows the status alone, and of
  // these codes only LOCAL_STORAGE_ERROR changes the caption to continuing the download.
  const Case cases[] = {
      {"storage", "failed", "无法写入保存目录", true, "LOCAL_STORAGE_ERROR", true, "继续下载当前任务", red},
      {"network", "failed", "网络不稳定", true, "NETWORK_UNSTABLE", true, "重试当前任务", red},
      {"final", "failed", "已过期", false, "RECOVERY_SOURCE_EXPIRED", false, "重试当前任务", red},
      {"no message", "failed", "", true, "", false, "重试当前任务", red},
      {"status ignored", "active", "旧的错误", true, "", true, "重试当前任务", blue},
  };
  TaskDetailDrawer d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskView t = sample_task("id-" + QString::fromLatin1(c.name), c.status, "analyzing");
    t.error_message = c.message;
    t.can_retry = c.can_retry;
    t.error_code = c.code;
    // The drawer is the same for all cases, so the second one also proves that the caption set by
    // "storage" is taken back.
    d.set_task(t);
    EXPECT_EQ(d.retry_button->isHidden(), !c.shown);
    EXPECT_EQ(d.retry_button->text(), c.text);
    EXPECT_EQ(d.status_label->styleSheet(), c.style);
    // A failed task shows its message here even when that is empty; it does not fall back to the
    // stage text.
    EXPECT_EQ(d.status_label->text(), c.status == u"failed" ? c.message : t.stage_text);
  }
  QStringList got;
  QObject::connect(&d, &TaskDetailDrawer::retry_requested, [&](const QString& id) { got << id; });
  QObject::connect(&d, &TaskDetailDrawer::close_requested, [&] { got << "close"; });
  d.show();
  // The drawer still holds the last case, whose button is shown, so the signal carries the id
  // "id-status ignored".
  QTest::mouseClick(d.retry_button, Qt::LeftButton);
  for (auto* b : d.findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("关闭")) QTest::mouseClick(b, Qt::LeftButton);
  }
  EXPECT_EQ(got, (QStringList{"id-status ignored", "close"}));
}

TEST(TaskDetailDrawer, DiagnosticsToggleSurvivesSetTask) {
  TaskDetailDrawer d;
  d.diagnostics_toggle->click();
  EXPECT_FALSE(d.diagnostics_label->isHidden());
  EXPECT_EQ(d.diagnostics_toggle->text(), QStringLiteral("异常诊断 ▾"));
  // Whether the diagnostics are open belongs to the drawer and not to the task, so a new task must
  // not close them.
  d.set_task(sample_task("t"));
  EXPECT_FALSE(d.diagnostics_label->isHidden());
  EXPECT_TRUE(d.visible_text().contains(NOTE));
  d.diagnostics_toggle->click();
  EXPECT_TRUE(d.diagnostics_label->isHidden());
  EXPECT_EQ(d.diagnostics_toggle->text(), QStringLiteral("异常诊断 ▸"));
  // visible_text() includes the note even while its label is hidden, so it cannot be used to tell
  // whether the section is open.
  EXPECT_TRUE(d.visible_text().contains(NOTE));
}

}  // namespace
}  // namespace velko::ui
