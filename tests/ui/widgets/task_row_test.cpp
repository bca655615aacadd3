/*
 * Exercises a task row widget by handing it task snapshots and comparing what its labels, buttons,
 * icons and progress bar then show. A snapshot is built by sample_task, adjusted field by field,
 * and given to the row through the constructor or update_task; the widgets are read back directly,
 * and clicks are checked through the signals they cause. One table of states with their expected
 * controls serves two tests: one gives each state a new row, the other sends a single row through
 * them all. Later tests cover progress text, paint timing, eliding, tooltips and task ids.
 */
#include "app/ui/widgets/task_row.h"

#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/widget_support.h"
#include "support/paint_count.h"
#include "support/widgets_tasks.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace velko::ui {
namespace {

using testing::sample_task;
using testing::PaintCount;

// QIcon has no equality operator, so icons are compared as rendered pixels. Both sides must use
// the same size. pixmap(size) asks for the normal mode, so a disabled button still gives its
// undimmed picture.
QImage icon_image(const QPushButton* b, int size) { return b->icon().pixmap(size).toImage(); }
QImage muted(const char* name, int size) {
  return icon_pixmap(QString::fromLatin1(name), size, COLORS["muted"]).toImage();
}

// Records every signal of a row as "name:id".
struct RowSignals {
  // The slots capture this and are connected without a context object, so destroying the recorder
  // does not disconnect them. It must stay at its address and the row must not emit after it is
  // gone; declaring it after the row and clicking only while both live keeps that rule.
  explicit RowSignals(TaskRow& row) {
    // Builds one slot per signal. The name is kept as a bare pointer, which is fine for the string
    // literals passed below. For example, rec("play") called with id "t9" appends "play:t9".
    auto rec = [this](const char* name) { return [this, name](const QString& id) { got << QString::fromLatin1(name) + u':' + id; }; };
    QObject::connect(&row, &TaskRow::details_requested, rec("details"));
    QObject::connect(&row, &TaskRow::play_requested, rec("play"));
    QObject::connect(&row, &TaskRow::open_location_requested, rec("open"));
    QObject::connect(&row, &TaskRow::pause_requested, rec("pause"));
    QObject::connect(&row, &TaskRow::resume_requested, rec("resume"));
    QObject::connect(&row, &TaskRow::retry_requested, rec("retry"));
    QObject::connect(&row, &TaskRow::cancel_requested, rec("cancel"));
  }
  QStringList got;
};

// The fields up to error_code go into the snapshot; those from text onwards are what the row must
// show or emit for it.
struct ControlCase {
  const char* name;
  QString status;
  QString stage;
  bool can_retry;
  QString error_code;
  QString text;
  const char* icon;  // nullptr: no icon
  // Read only when icon is set, so the rows without an icon carry 0.
  int icon_size;
  bool enabled;
  bool cancel_shown;
  QString click_emits;  // "" when the button is disabled
};

// The cases separate inputs that could be confused. A storage error changes the retry text only
// while can_retry is true: with it false, the same code gives the disabled end text. A cancelled
// task stays disabled although can_retry is true. For an active task the stage decides:
// downloading can be paused, analyzing cannot, yet both can be cancelled.
const ControlCase CONTROL_CASES[] = {
      {"paused", "paused", "downloading", true, "", "继续", "play", 13, true, true, "resume"},
      {"failed on storage", "failed", "downloading", true, "LOCAL_STORAGE_ERROR", "继续下载", "retry", 14, true, false, "retry"},
      {"failed retryable", "failed", "analyzing", true, "NETWORK_UNSTABLE", "重试", "retry", 14, true, false, "retry"},
      {"failed final", "failed", "analyzing", false, "LOCAL_STORAGE_ERROR", "已结束", nullptr, 0, false, false, ""},
      {"completed", "completed", "completed", false, "", "打开位置", "folder", 14, true, false, "open"},
      {"cancelled", "cancelled", "downloading", true, "", "已取消", nullptr, 0, false, false, ""},
      {"downloading", "active", "downloading", true, "", "暂停", "pause", 13, true, true, "pause"},
      {"queued downloading", "queued", "downloading", true, "", "暂停", "pause", 13, true, true, "pause"},
      {"analysing", "active", "analyzing", true, "", "处理中", nullptr, 0, false, true, ""},
};

TEST(TaskRow, ControlAndCancelFollowTheSnapshot) {
  for (const auto& c : CONTROL_CASES) {
    SCOPED_TRACE(c.name);
    TaskView t = sample_task("t1", c.status, c.stage);
    t.can_retry = c.can_retry;
    t.error_code = c.error_code;
    // Start from another state so that stale icons and visibility would show.
    TaskRow row(c.icon ? sample_task("t1", "active", "analyzing") : sample_task("t1", "paused"));
    row.update_task(t);
    // Connected after the update, so the list holds only what the click below causes.
    RowSignals sig(row);
    EXPECT_EQ(row.control_button->text(), c.text);
    if (c.icon) {
      EXPECT_EQ(icon_image(row.control_button, c.icon_size), muted(c.icon, c.icon_size));
    } else {
      EXPECT_TRUE(row.control_button->icon().isNull());
    }
    EXPECT_EQ(row.control_button->isEnabled(), c.enabled);
    // The row is never shown here, so isVisible() would be false for every child; isHidden()
    // reports the button's own explicit state.
    EXPECT_EQ(row.cancel_button->isHidden(), !c.cancel_shown);
    // Disabled buttons are clicked too: they must swallow the click and leave the list empty. An
    // enabled one must add exactly one entry, such as "resume:t1".
    QTest::mouseClick(row.control_button, Qt::LeftButton);
    EXPECT_EQ(sig.got, c.click_emits.isEmpty() ? QStringList() : QStringList{c.click_emits + ":t1"});
  }
}

// The progress text as the row shows it: cut at its end to the label's width, whole in the tooltip.
QString fitted(const QLabel* label, const QString& text) {
  // elidedText returns the text unchanged when it fits, so this also serves for short texts.
  return label->fontMetrics().elidedText(text, Qt::ElideRight, label->contentsRect().width());
}

// One row handed every state in turn, forwards and back: nothing of an earlier snapshot may
// stay on screen when the row leaves alone what did not change.
TEST(TaskRow, OneRowThroughEveryStateShowsOnlyTheLatest) {
  // Nine cases forwards and back make steps 0 to 17, with the last case twice in a row at the
  // turn. Case i returns at step 17 - i, which has the opposite parity, so everything below that
  // depends on step % 2 takes both values for each case.
  std::vector<const ControlCase*> walk;
  for (const auto& c : CONTROL_CASES) walk.push_back(&c);
  for (auto it = std::rbegin(CONTROL_CASES); it != std::rend(CONTROL_CASES); ++it) walk.push_back(&*it);
  TaskRow row(sample_task("t1"));
  int step = 0;
  for (const ControlCase* c : walk) {
    // The step number tells apart the two visits to a case, which share a name.
    SCOPED_TRACE(std::string(c->name) + " #" + std::to_string(step));
    TaskView t = sample_task("t1", c->status, c->stage);
    t.can_retry = c->can_retry;
    t.error_code = c->error_code;
    // A storage failure comes at step 1 with an empty message and at step 16 with a text, so a
    // message left over from elsewhere would show.
    t.error_message = step % 2 == 0 ? QStringLiteral("网络不稳定") : QString();
    // Together with the image count this runs through all four mixes of present and absent media
    // within any six steps.
    t.video_count = step % 3 == 0 ? 1 : 0;
    t.image_count = step % 2;
    // Stays within 0 to 99 and differs between neighbouring steps: step 14 gives 98, step 15 gives
    // 105 % 100 = 5.
    t.progress = step * 7 % 100;
    // The completed case is met at step 4 with the file v4.mp4 and at step 13 without one,
    // covering both the playable and the unplayable row.
    if (c->status == u"completed" && step % 2 == 0) t.downloaded_files = {QStringLiteral("v%1.mp4").arg(step)};
    ++step;
    row.update_task(t);
    EXPECT_EQ(row.control_button->text(), c->text);
    if (c->icon) {
      EXPECT_EQ(icon_image(row.control_button, c->icon_size), muted(c->icon, c->icon_size));
    } else {
      EXPECT_TRUE(row.control_button->icon().isNull());
    }
    EXPECT_EQ(row.control_button->isEnabled(), c->enabled);
    EXPECT_EQ(row.cancel_button->isHidden(), !c->cancel_shown);
    const bool failed = c->status == u"failed";
    // A failed task shows its error message even when that is empty; the stage text does not step
    // in for it.
    const QString stage = failed ? t.error_message : t.stage_text;
    EXPECT_EQ(row.status_label->text(), stage);
    EXPECT_EQ(row.status_label->toolTip(), stage);
    EXPECT_EQ(row.status_label->accessibleName(), stage);
    EXPECT_EQ(row.status_label->property("state").toString(), failed ? QStringLiteral("error") : QStringLiteral("normal"));
    const QString brand = COLORS["brand"];
    EXPECT_EQ(row.play_button->icon().pixmap(21).toImage(),
              icon_pixmap(TaskRow::_media_icon_name(t), 21, brand, brand).toImage());
    const QString file = t.downloaded_files.isEmpty() ? QString() : t.downloaded_files.first();
    EXPECT_EQ(row.filename_label->text(), file);
    EXPECT_EQ(row.filename_label->toolTip(), file);
    const bool can_play = c->status == u"completed" && !file.isEmpty();
    EXPECT_EQ(row.play_button->isEnabled(), can_play);
    EXPECT_EQ(row.play_button->cursor().shape(), can_play ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Both end states empty the bar whatever progress the snapshot carries, for example 7 at step
    // 1.
    const bool ended = failed || c->status == u"cancelled";
    EXPECT_EQ(row.progress_bar->value(), ended ? 0 : t.progress);
    // The tooltip is compared because it holds the whole text, while the label may show a cut one.
    EXPECT_EQ(row.progress_label->toolTip(), failed                      ? QStringLiteral("未完成")
                                             : c->status == u"cancelled" ? QStringLiteral("已取消")
                                                                         : QString::number(t.progress) + u'%');
  }
}

// The parts stand in a fixed order, percentage, downloaded, speed, remaining time, and an empty
// part takes its separator with it.
TEST(TaskRow, ProgressTextJoinsOnlyTheNonEmptyTransferTexts) {
  TaskView t = sample_task("t", "active", "downloading");
  t.progress = 37;
  t.downloaded_text = QStringLiteral("12.0 MB");
  t.eta_text = QStringLiteral("剩余约 12 秒");
  TaskRow row(t);
  const QLabel* label = row.progress_label;
  EXPECT_EQ(row.progress_bar->value(), 37);
  EXPECT_EQ(label->toolTip(), QStringLiteral("37% · 12.0 MB · 剩余约 12 秒"));
  EXPECT_EQ(label->text(), fitted(label, label->toolTip()));
  t.downloaded_text.clear();
  t.eta_text.clear();
  row.update_task(t);
  EXPECT_EQ(label->text(), QStringLiteral("37%"));
  EXPECT_EQ(label->toolTip(), QStringLiteral("37%"));
  t.speed_text = QStringLiteral("8.6 MB/s");
  // Pausing does not drop the speed text; the row shows whatever the snapshot holds.
  t.status = QStringLiteral("paused");
  row.update_task(t);
  EXPECT_EQ(label->text(), QStringLiteral("37% · 8.6 MB/s"));
  EXPECT_EQ(label->toolTip(), QStringLiteral("37% · 8.6 MB/s"));
  // Progress is still 37 and the speed text still set, so this proves that the end text replaces
  // the joined one instead of being added to it.
  t.status = QStringLiteral("failed");
  row.update_task(t);
  EXPECT_EQ(row.progress_bar->value(), 0);
  EXPECT_EQ(label->text(), QStringLiteral("未完成"));
  t.status = QStringLiteral("cancelled");
  row.update_task(t);
  EXPECT_EQ(row.progress_bar->value(), 0);
  EXPECT_EQ(label->text(), QStringLiteral("已取消"));
}

// QProgressBar::setValue paints the bar at once, and with it whatever else of its window waits
// to be painted; the row's bar takes its value at once and paints with the next frame.
TEST(TaskRow, ProgressBarHoldsItsValueAtOnceAndPaintsWithTheNextFrame) {
  TaskView t = sample_task("t", "active", "downloading");
  t.progress = 5;
  TaskRow row(t);
  PaintCount bar(row.progress_bar);
  row.resize(900, 90);
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  // Waits for the first paint, so that it is not mistaken for one caused by an update below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar.paints > 0; }));
  struct Step {
    const char* status;
    int progress;
    int shown;
  };
  // Each shown value differs from the one before, 5, 60, 100, 0, 37, so every step needs a
  // repaint. The failed step passes 100 in and must show 0.
  const Step steps[] = {{"active", 60, 60}, {"active", 100, 100}, {"failed", 100, 0}, {"paused", 37, 37}};
  for (const Step& step : steps) {
    t.status = QString::fromLatin1(step.status);
    t.progress = step.progress;
    bar.paints = 0;
    row.update_task(t);
    // No event loop runs between the reset and this line, so a count above zero could only come
    // from painting inside update_task.
    EXPECT_EQ(bar.paints, 0) << step.status << " " << step.progress;
    EXPECT_EQ(row.progress_bar->value(), step.shown);
    EXPECT_EQ(row.progress_bar->text(), QString::number(step.shown) + u'%');
    // qWaitFor processes events, which lets the deferred paint happen.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar.paints > 0; })) << step.status << " " << step.progress;
  }
}

TEST(TaskRow, ProgressTextKeepsItsPercentageInItsFixedWidth) {
  TaskView t = sample_task("t", "active", "downloading");
  t.progress = 68;
  t.downloaded_text = QStringLiteral("33.0 MB / 48.6 MB");
  t.speed_text = QStringLiteral("8.6 MB/s");
  t.eta_text = QStringLiteral("剩余约 12 秒");
  const QString full = QStringLiteral("68% · 33.0 MB / 48.6 MB · 8.6 MB/s · 剩余约 12 秒");
  TaskRow row(t);
  row.resize(1100, 90);
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  QLabel* label = row.progress_label;
  // The row is 1100 wide, yet the label keeps its width and does not grow to take the text.
  EXPECT_EQ(label->width(), 150);
  // A precondition: with a font narrow enough for the whole text to fit, the eliding checks below
  // would prove nothing.
  ASSERT_GT(label->fontMetrics().horizontalAdvance(full), label->contentsRect().width());
  // Right-aligned and too wide, the whole text would lose its beginning: it is cut at its end.
  EXPECT_EQ(label->text(), fitted(label, full));
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("68%")));
  // U+2026 is the ellipsis that elidedText puts where it cuts.
  EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
  EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
  EXPECT_EQ(label->toolTip(), full);
  // A later snapshot replaces both; its tooltip is drawn as plain text like the row's others.
  t.progress = 9;
  // Qt tooltips detect markup by themselves, so a text with tags shows whether the row keeps it
  // from being rendered as bold.
  t.speed_text = QStringLiteral("<b>1 MB/s</b>");
  row.update_task(t);
  const QString later = QStringLiteral("9% · 33.0 MB / 48.6 MB · <b>1 MB/s</b> · 剩余约 12 秒");
  EXPECT_EQ(label->toolTip(), later);
  EXPECT_EQ(label->text(), fitted(label, later));
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("9% · ")));
  const QPoint at = label->rect().center();
  // Sending the help event straight to the label avoids the hover delay. It needs the same point
  // in both label and global coordinates.
  QHelpEvent help(QEvent::ToolTip, at, label->mapToGlobal(at));
  QApplication::sendEvent(label, &help);
  EXPECT_EQ(QToolTip::text(), plain_tooltip_html(later));
  // The tooltip is shared by the whole application, so it is hidden before other tests run.
  QToolTip::hideText();
}

TEST(TaskRow, StageLineShowsErrorStateAndGoesBackAfterRetry) {
  TaskView t = sample_task("t", "failed", "analyzing");
  t.error_message = QStringLiteral("网络不稳定，请稍后重试");
  TaskRow row(t);
  EXPECT_EQ(row.status_label->text(), t.error_message);
  EXPECT_EQ(row.status_label->property("state").toString(), QStringLiteral("error"));
  // The error state follows the status and not the message: clearing the message of a task that is
  // still failed empties the line but leaves the state at "error".
  t.error_message.clear();
  row.update_task(t);
  EXPECT_EQ(row.status_label->text(), QString());
  EXPECT_EQ(row.status_label->property("state").toString(), QStringLiteral("error"));
  t.status = QStringLiteral("active");
  t.stage = QStringLiteral("downloading");
  t.stage_text = QStringLiteral("正在下载资源");
  row.update_task(t);
  EXPECT_EQ(row.status_label->text(), QStringLiteral("正在下载资源"));
  EXPECT_EQ(row.status_label->property("state").toString(), QStringLiteral("normal"));
  // The same update must also bring back the cancel button and swap the retry icon for the pause
  // icon.
  EXPECT_FALSE(row.cancel_button->isHidden());
  EXPECT_EQ(icon_image(row.control_button, 13), muted("pause", 13));
}

TEST(TaskRow, PlayButtonOnlyForACompletedTaskWithAFile) {
  TaskView t = sample_task("t9", "completed", "completed");
  t.downloaded_files = {QStringLiteral("a.mp4")};
  TaskRow row(t);
  RowSignals sig(row);
  EXPECT_TRUE(row.play_button->isEnabled());
  EXPECT_EQ(row.play_button->toolTip(), QStringLiteral("播放视频"));
  EXPECT_EQ(row.play_button->accessibleName(), QStringLiteral("播放视频：a.mp4"));
  EXPECT_EQ(row.play_button->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(row.filename_label->text(), QStringLiteral("a.mp4"));
  QTest::mouseClick(row.play_button, Qt::LeftButton);
  QTest::mouseClick(row.detail_button, Qt::LeftButton);
  // The extra parentheses keep the preprocessor from splitting the braced list into macro
  // arguments at its comma.
  EXPECT_EQ(sig.got, (QStringList{"play:t9", "details:t9"}));

  // The status stays completed, so the missing file alone must disable the button.
  t.downloaded_files.clear();
  row.update_task(t);
  EXPECT_FALSE(row.play_button->isEnabled());
  EXPECT_EQ(row.play_button->toolTip(), QStringLiteral("视频下载完成后可播放"));
  EXPECT_EQ(row.play_button->accessibleName(), QStringLiteral("视频下载完成后可播放"));
  EXPECT_EQ(row.play_button->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(row.filename_label->text(), QString());
  EXPECT_EQ(row.filename_label->toolTip(), QString());
  QTest::mouseClick(row.play_button, Qt::LeftButton);
  // Still the two entries from before: the click on the disabled button added nothing.
  EXPECT_EQ(sig.got.size(), 2);
}

TEST(TaskRow, LongTextsAreElidedWithFullTooltips) {
  TaskView t = sample_task("t", "completed", "completed");
  t.stage_text = QString(60, QChar(u'处'));
  t.downloaded_files = {QStringLiteral("开头") + QString(80, u'x') + QStringLiteral("结尾.mp4")};
  TaskRow row(t);
  const QString file = t.downloaded_files.first();
  // File names are cut in the middle, so both the beginning and the extension stay readable; the
  // stage text below is cut at its end.
  EXPECT_EQ(row.filename_label->text(),
            row.filename_label->fontMetrics().elidedText(file, Qt::ElideMiddle, TaskRow::FILENAME_MAX_WIDTH));
  EXPECT_TRUE(row.filename_label->text().startsWith(QStringLiteral("开头")));
  EXPECT_TRUE(row.filename_label->text().endsWith(QStringLiteral("结尾.mp4")));
  EXPECT_EQ(row.filename_label->toolTip(), file);
  EXPECT_TRUE(row.status_label->text().endsWith(QChar(0x2026)));
  EXPECT_EQ(row.status_label->toolTip(), t.stage_text);
  EXPECT_EQ(row.status_label->accessibleName(), t.stage_text);
}

TEST(TaskRow, MediaIconQualityBadgeAndNames) {
  struct Case {
    int videos, images;
    const char* icon;
  };
  // No media at all falls back to the image icon, and any mix of both kinds gives "mixed",
  // whatever the counts.
  for (const Case& c : {Case{0, 0, "image"}, Case{1, 0, "video"}, Case{0, 3, "image"}, Case{2, 3, "mixed"}}) {
    TaskView t = sample_task("t");
    t.video_count = c.videos;
    t.image_count = c.images;
    EXPECT_EQ(TaskRow::_media_icon_name(t), QString::fromLatin1(c.icon));
    TaskRow row(t);
    const QString brand = COLORS["brand"];
    // The name function was checked above; this checks that the button really draws the icon it
    // names.
    EXPECT_EQ(row.play_button->icon().pixmap(21).toImage(), icon_pixmap(c.icon, 21, brand, brand).toImage());
  }
  TaskView t = sample_task("t");
  t.quality_label = QStringLiteral("1080P");
  t.title = QStringLiteral("<b>标题</b>");
  TaskRow row(t);
  // The badge does not repeat the snapshot's quality_label, which is set to 1080P above to show
  // this.
  EXPECT_EQ(row.quality_label->text(), QStringLiteral("AI优选"));
  EXPECT_EQ(row.title_label->text(), QStringLiteral("<b>标题</b>"));
  // With plain text format the tags in the title appear as typed characters.
  EXPECT_EQ(row.title_label->textFormat(), Qt::PlainText);
  EXPECT_EQ(row.title_label->toolTip(), t.title);
  // Object names and dynamic properties are strings that the compiler cannot check, so a changed
  // spelling would otherwise go unnoticed.
  EXPECT_EQ(row.objectName(), QStringLiteral("taskRow"));
  EXPECT_EQ(row.play_button->objectName(), QStringLiteral("mediaIcon"));
  EXPECT_EQ(row.status_label->objectName(), QStringLiteral("taskStage"));
  EXPECT_EQ(row.action_panel->objectName(), QStringLiteral("taskActionPanel"));
  EXPECT_EQ(row.cancel_button->property("variant").toString(), QStringLiteral("rowAction"));
}

// Handlers must read the current snapshot when clicked. Had they kept the one from construction,
// the result would be "pause:first" and "cancel:first".
TEST(TaskRow, ControlActsOnTheSnapshotShownAndTheIdPassedLast) {
  TaskRow row(sample_task("first", "active", "downloading"));
  RowSignals sig(row);
  row.update_task(sample_task("second", "paused", "downloading"));
  QTest::mouseClick(row.control_button, Qt::LeftButton);
  QTest::mouseClick(row.cancel_button, Qt::LeftButton);
  EXPECT_EQ(sig.got, (QStringList{"resume:second", "cancel:second"}));
}

}  // namespace
}  // namespace velko::ui
