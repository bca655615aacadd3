/*
 * Exercises the task list: order, filters, empty state, announcement, row signals and the placing
 * of rows on screen. Tasks enter through set_tasks() or update_task(); the list keeps the latest
 * snapshot of each, counts them all, and shows the rows that match the filter, newest on top. Rows
 * may be left waiting and be built in pieces by build_waiting_rows(), and must end up the same as
 * rows built at once. Tests of geometry and fonts use the StyledTaskList fixture, show the list,
 * and call settle() before comparing, because layout changes arrive through the event loop.
 */
#include "app/ui/widgets/task_list.h"

#include "app/theme/theme.h"
#include "app/ui/widgets/task_row.h"
#include "support/widgets_tasks.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFont>
#include <QFontInfo>
#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <QPointer>
#include <QScopeGuard>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

// Readable geometry in failure messages (found by argument-dependent lookup).
QT_BEGIN_NAMESPACE
inline void PrintTo(const QRect& r, std::ostream* os) {
  *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height() << ")";
}
// Argument-dependent lookup needs PrintTo in the namespace of QRect itself. That is the global one
// unless Qt was built with its own, a difference the two macros cover.
QT_END_NAMESPACE

namespace velko::ui {
namespace {

using testing::sample_task;

// Needed even in tests that call processEvents(), since that does not destroy objects waiting on
// deleteLater() when no event loop is running.
void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Returns a list and not a single key, so that two buttons marked active at once, or none, make a
// comparison fail.
QStringList active_filters(const TaskList& list) {
  QStringList keys;
  for (const auto& [key, button] : list.filter_buttons) {
    if (button->property("active").toBool()) keys << key;
  }
  return keys;
}

TEST(TaskList, NewListIsTheCompactEmptyState) {
  TaskList list;
  EXPECT_EQ(list.objectName(), QStringLiteral("taskPanel"));
  EXPECT_EQ(list.count_label->text(), QStringLiteral("0 个任务 · 仅保存在本机"));
  EXPECT_EQ(list.empty_title->text(), QStringLiteral("Velko AI 已就绪"));
  EXPECT_TRUE(list.filters_bar->isHidden());
  // Equal minimum and maximum fix the height of the empty panel.
  EXPECT_EQ(list.minimumHeight(), 136);
  EXPECT_EQ(list.maximumHeight(), 136);
  EXPECT_EQ(active_filters(list), QStringList{"all"});
  EXPECT_EQ(list.filter_buttons.value("failed")->text(), QStringLiteral("需重试"));
  // Buttons by key in table order, standing in that order in the filter bar.
  EXPECT_EQ(list.filter_buttons.keys(), (QStringList{"all", "active", "completed", "failed"}));
  QStringList bar_texts;
  auto* bar_layout = list.filters_bar->layout();
  for (int i = 0; i < bar_layout->count(); ++i) {
    // The cast skips layout items that are not push buttons, such as spacers or labels.
    if (auto* b = qobject_cast<QPushButton*>(bar_layout->itemAt(i)->widget())) bar_texts << b->text();
  }
  EXPECT_EQ(bar_texts, (QStringList{"全部", "处理中", "已完成", "需重试"}));
  for (const auto& [key, button] : list.filter_buttons) {
    EXPECT_EQ(button->property("variant").toString(), QStringLiteral("filter")) << key.toStdString();
  }
  // Looking up an unknown key must give null and not some default button.
  EXPECT_EQ(list.filter_buttons.value("bogus"), nullptr);
  EXPECT_EQ(list.task_count(), 0);
}

TEST(TaskList, NewestFirstAndUpdatesKeepTheirPlace) {
  TaskList list;
  // set_tasks() takes the tasks oldest first, the reverse of the display order.
  list.set_tasks({sample_task("A"), sample_task("B"), sample_task("C")});
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"C", "B", "A"}));
  list.update_task(sample_task("D"));
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"D", "C", "B", "A"}));
  TaskView b = sample_task("B", "completed", "completed");
  // A known id replaces the snapshot in place: "B" stays third from the top, and only its contents
  // change, as the button caption below shows.
  list.update_task(b);
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"D", "C", "B", "A"}));
  EXPECT_EQ(list.row_for("B")->control_button->text(), QStringLiteral("打开位置"));
  EXPECT_EQ(list.count_label->text(), QStringLiteral("4 个任务 · 仅保存在本机"));
  // The rows stand in the layout in display order, above the empty state.
  EXPECT_EQ(list.rows_layout->indexOf(list.row_for("D")), 0);
  EXPECT_EQ(list.rows_layout->indexOf(list.row_for("A")), 3);
  EXPECT_EQ(list.rows_layout->indexOf(list.empty_state), 4);
  EXPECT_EQ(list.row_for("nope"), nullptr);
}

TEST(TaskList, FiltersSelectByStatusAndCountEveryTask) {
  TaskList list;
  list.set_tasks({sample_task("q", "queued"), sample_task("a", "active"), sample_task("p", "paused"),
                  sample_task("c", "completed", "completed"), sample_task("f", "failed"),
                  sample_task("x", "cancelled")});
  struct Case {
    QString filter;
    QStringList shown;
  };
  // "active" takes queued, active and paused tasks, and "failed" takes failed and cancelled ones.
  // An unknown filter name falls back to "all", which is why that button is the active one after
  // the loop.
  for (const Case& c : {Case{"active", {"p", "a", "q"}}, Case{"completed", {"c"}}, Case{"failed", {"x", "f"}},
                        Case{"bogus", {"x", "f", "c", "p", "a", "q"}}}) {
    list.set_filter(c.filter);
    EXPECT_EQ(list.visible_task_ids(), c.shown) << c.filter.toStdString();
    // The count ignores the filter: it stays at 6 even when a single row is shown.
    EXPECT_EQ(list.count_label->text(), QStringLiteral("6 个任务 · 仅保存在本机"));
  }
  EXPECT_EQ(active_filters(list), QStringList{"all"});
  QTest::mouseClick(list.filter_buttons.value("completed"), Qt::LeftButton);
  EXPECT_EQ(active_filters(list), QStringList{"completed"});
  EXPECT_EQ(list.visible_task_ids(), QStringList{"c"});
}

TEST(TaskList, FilteredOutTasksShowTheFilterEmptyState) {
  TaskList list;
  list.set_filter("active");
  list.update_task(sample_task("t", "active", "downloading"));
  EXPECT_TRUE(list.empty_state->isHidden());
  // The status change alone moves the task out of the filter; set_filter() is not called again.
  list.update_task(sample_task("t", "completed", "completed"));
  EXPECT_TRUE(list.visible_task_ids().isEmpty());
  EXPECT_FALSE(list.empty_state->isHidden());
  EXPECT_EQ(list.empty_title->text(), QStringLiteral("当前筛选下暂无任务"));
  EXPECT_EQ(list.empty_label->text(), QStringLiteral("切换筛选条件即可查看其他本地任务"));
  EXPECT_EQ(list.count_label->text(), QStringLiteral("1 个任务 · 仅保存在本机"));
  // The filter survives an empty set_tasks; new unmatched tasks stay hidden.
  list.set_tasks(QList<TaskView>{});
  EXPECT_EQ(list.count_label->text(), QStringLiteral("等待素材"));
  // Without any task the ready text wins over the text for a filter without matches, although
  // "active" is still selected.
  EXPECT_EQ(list.empty_title->text(), QStringLiteral("Velko AI 已就绪"));
  list.set_tasks({sample_task("done", "completed", "completed")});
  EXPECT_EQ(active_filters(list), QStringList{"active"});
  EXPECT_EQ(list.empty_title->text(), QStringLiteral("当前筛选下暂无任务"));
}

TEST(TaskList, FilterStaysRightThroughUpdatesThatChangeStatus) {
  TaskList list;
  list.set_tasks({sample_task("a", "active", "downloading"), sample_task("b", "queued"), sample_task("c", "failed")});
  list.set_filter("active");
  struct Step {
    const char* id;
    const char* status;
    QStringList shown;
  };
  const Step steps[] = {
      {"a", "completed", {"b"}},
      {"b", "paused", {"b"}},
      {"b", "failed", {}},  // the last row shown leaves: the filter's empty state
      {"c", "queued", {"c"}},  // a retry brings a row back
      {"d", "active", {"d", "c"}},  // a new task on top
      {"e", "completed", {"d", "c"}},  // a new task outside the filter stays hidden
      {"d", "active", {"d", "c"}},  // the same status again
      {"c", "cancelled", {"d"}},
  };
  int held = 3;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.id) + " " + s.status);
    // Must run before update_task(), which adds the row. row_for() also finds rows that the filter
    // hides, so only "d" and "e" raise the count, from 3 to 5.
    if (list.row_for(s.id) == nullptr) ++held;
    list.update_task(sample_task(s.id, s.status));
    EXPECT_EQ(list.visible_task_ids(), s.shown);
    // The empty state and the rows exclude each other at each step.
    EXPECT_EQ(list.empty_state->isHidden(), !s.shown.isEmpty());
    if (s.shown.isEmpty()) EXPECT_EQ(list.empty_title->text(), QStringLiteral("当前筛选下暂无任务"));
    EXPECT_EQ(list.count_label->text(), QString::number(held) + QStringLiteral(" 个任务 · 仅保存在本机"));
  }
  // Another filter judges every task by its latest snapshot.
  list.set_filter("failed");
  // "c" stands above "b" because places come from the order of arrival; the status changes in
  // between did not move them.
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"c", "b"}));
  list.set_filter("completed");
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"e", "a"}));
  // These two updates empty the "completed" filter row by row, so the empty state has to appear
  // without a new call of set_filter().
  list.update_task(sample_task("a", "failed"));
  list.update_task(sample_task("e", "failed"));
  EXPECT_TRUE(list.visible_task_ids().isEmpty());
  EXPECT_FALSE(list.empty_state->isHidden());
  list.set_filter("all");
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"e", "d", "c", "b", "a"}));
  EXPECT_TRUE(list.empty_state->isHidden());
}

TEST(TaskList, FilterButtonsKeepTheirOwnWidth) {
  TaskList list;
  // One task is needed, because the filter buttons are hidden in an empty list.
  list.update_task(sample_task("t"));
  list.resize(1100, 400);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  const auto expect_own_widths = [&] {
    for (const auto& [key, button] : list.filter_buttons) {
      // The list is much wider than the buttons need, so a layout that stretched them would show
      // here.
      EXPECT_EQ(button->width(), button->sizeHint().width()) << key.toStdString();
    }
  };
  {
    SCOPED_TRACE("no announcement");
    // Lets the pending layout run, so that the widths read next are the final ones.
    QApplication::processEvents();
    ASSERT_TRUE(list.announcement_label->isHidden());
    expect_own_widths();
  }
  {
    SCOPED_TRACE("with an announcement");
    list.set_announcement(QStringLiteral("系统维护"));
    QApplication::processEvents();
    expect_own_widths();
    // The announcement takes all the width that the buttons leave.
    EXPECT_EQ(list.announcement_label->geometry().right(), list.filters_bar->contentsRect().right());
  }
}

// The application's stylesheet, as the window sets it: its fonts reach a row's labels only
// when the row is polished, after the row was built from its first snapshot.
class StyledTaskList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stylesheet belongs to the application, not to the list, so it is put back after each
    // test; otherwise it would change the fonts in the plain TEST cases that follow.
    _saved = qApp->styleSheet();
    qApp->setStyleSheet(APP_STYLESHEET);
  }
  void TearDown() override { qApp->setStyleSheet(_saved); }

 private:
  QString _saved;
};

// Where each shown row stands when the rows form a column: the container's width inside its
// margins, the height its content asks for (at least the row's minimum), one spacing apart.
QList<QPair<TaskRow*, QRect>> column_places(const TaskList& list) {
  QList<QPair<TaskRow*, QRect>> places;
  const QRect inside = list.container->contentsRect().marginsRemoved(list.rows_layout->contentsMargins());
  int top = inside.top();
  // Rows hidden by the filter take no place and no spacing, so only the visible ids move `top`
  // down.
  for (const QString& id : list.visible_task_ids()) {
    TaskRow* row = list.row_for(id);
    // The size hint of the layout includes its margins, so it is the full height of the row; a row
    // that asks for less still gets MIN_HEIGHT.
    const int content = std::max(TaskRow::MIN_HEIGHT, row->layout()->totalSizeHint().height());
    places.append({row, QRect(inside.left(), top, inside.width(), content)});
    top += content + list.rows_layout->spacing();
  }
  return places;
}

// True for a list without visible rows, so settle() then waits only for `done`.
bool in_column(const TaskList& list) {
  for (const auto& [row, place] : column_places(list)) {
    if (row->geometry() != place) return false;
  }
  return true;
}

// A row's new height reaches the column a turn of the event loop later: turns it until the
// rows stand in their places and `done` holds, or for at most 5 s.
void settle(const TaskList& list, const std::function<bool()>& done = [] { return true; }) {
  // Running out of time is not a failure here. The caller's checks afterwards report what is still
  // wrong.
  QDeadlineTimer deadline(5000);
  // At least one turn is made even if the rows seem to be in place, because a change made just
  // before may not have reached the layout yet.
  do {
    QApplication::processEvents();
  } while (!(in_column(list) && done()) && !deadline.hasExpired());
}

// Does the comparison of in_column(), but goes on after a mismatch and names each row that is out
// of place.
void expect_column_geometry(const TaskList& list) {
  for (const auto& [row, place] : column_places(list)) {
    EXPECT_EQ(row->geometry(), place) << row->task_id.toStdString();
  }
}

TEST_F(StyledTaskList, RowsKeepTheirPlaceInTheColumnThroughFiltersFontsAndResizes) {
  // A large default font makes the rows taller than their minimum, so that the height their
  // content asks for changes when the stylesheet's fonts arrive.
  const QFont default_font = QApplication::font();
  QFont large = default_font;
  large.setPixelSize(30);
  QApplication::setFont(large);
  // A guard is used because a failed ASSERT returns from the test early, and the large font would
  // then stay set for the tests that follow.
  const auto restore = qScopeGuard([&] { QApplication::setFont(default_font); });
  TaskList list;
  // The filter is set before the tasks, so the rows "c" and "f" are built hidden and first become
  // visible when "all" is selected below.
  list.set_filter("active");
  TaskView failed = sample_task("f", "failed");
  failed.error_message = QStringLiteral("网络连接不稳定，请检查网络后重试");
  list.set_tasks({sample_task("a", "active", "downloading"), sample_task("c", "completed", "completed"), failed,
                  sample_task("q")});
  list.resize(1000, 700);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  QApplication::processEvents();
  {
    SCOPED_TRACE("shown under a filter");
    ASSERT_EQ(list.visible_task_ids(), (QStringList{"q", "a"}));
    expect_column_geometry(list);
  }
  {
    SCOPED_TRACE("rows first shown, and first polished, by another filter");
    list.set_filter("all");
    settle(list);
    expect_column_geometry(list);
  }
  {
    SCOPED_TRACE("a row whose content grows pushes the rows below it down");
    TaskRow* row = list.row_for("f");
    const int before = row->height();
    QFont big = row->summary_label->font();
    // Larger than the default font of 30 pixels set above, so that the row has to grow past its
    // present height.
    big.setPixelSize(40);
    row->summary_label->setFont(big);
    settle(list);
    EXPECT_GT(row->height(), before);
    expect_column_geometry(list);
  }
  {
    SCOPED_TRACE("narrower, and updated");
    const int wide = list.row_for("q")->width();
    list.resize(760, 700);
    list.update_task(sample_task("c", "failed"));
    list.update_task(sample_task("n", "active", "downloading"));
    // The width condition is needed because rows that still stand in the old, wider container also
    // count as being in their column.
    settle(list, [&] { return list.row_for("q")->width() < wide; });
    EXPECT_LT(list.row_for("q")->width(), wide);
    expect_column_geometry(list);
  }
}

TEST_F(StyledTaskList, RowsFromHistoryAreElidedWithTheFontTheyAreDrawnIn) {
  TaskView done = sample_task("d", "completed", "completed");
  // The name has a distinct start and end around 120 fillers, as the file name is cut in the
  // middle and should keep both.
  const QString file = QStringLiteral("开头") + QString(120, u'x') + QStringLiteral("结尾.mp4");
  done.downloaded_files = {file};
  TaskView failed = sample_task("f", "failed");
  failed.error_message = QString(80, QChar(u'错'));
  TaskView running = sample_task("r", "active", "downloading");
  running.progress = 68;
  running.downloaded_text = QStringLiteral("33.0 MB / 48.6 MB");
  running.speed_text = QStringLiteral("8.6 MB/s");
  running.eta_text = QStringLiteral("剩余约 12 秒");
  TaskList list;
  list.set_tasks({done, failed, running});
  list.resize(1100, 600);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  QApplication::processEvents();

  const QLabel* name = list.row_for("d")->filename_label;
  // The stylesheet's font differs from the default one, so a cut measured before it came is wrong.
  ASSERT_NE(QFontInfo(name->font()).pixelSize(), QFontInfo(QApplication::font()).pixelSize());
  // The expected cut is measured with the label's own font after it was shown. A row that cut its
  // text once, when it was built, would fail.
  EXPECT_EQ(name->text(), name->fontMetrics().elidedText(file, Qt::ElideMiddle, TaskRow::FILENAME_MAX_WIDTH));
  const QLabel* stage = list.row_for("f")->status_label;
  EXPECT_EQ(stage->text(),
            stage->fontMetrics().elidedText(failed.error_message, Qt::ElideRight, TaskRow::ACTION_PANEL_WIDTH));
  const QLabel* progress = list.row_for("r")->progress_label;
  // The tooltip holds the whole text, so the expected cut is worked out from it and from the width
  // the label really has.
  EXPECT_EQ(progress->text(),
            progress->fontMetrics().elidedText(progress->toolTip(), Qt::ElideRight, progress->contentsRect().width()));
  // The percentage stands first because the text is cut at its right end.
  EXPECT_TRUE(progress->text().startsWith(QStringLiteral("68%")));
}

// A fill of a list already on screen: every row is shown or hidden by the filter when
// set_tasks returns, and the rows stand in the column once they have been laid out.
TEST_F(StyledTaskList, AFillOnScreenShowsTheSameRowsOrderAndCountsAsUpdates) {
  TaskList list;
  list.resize(1000, 700);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  list.set_filter("active");
  const QList<TaskView> first = {sample_task("q"), sample_task("c", "completed", "completed"),
                                 sample_task("a", "active", "downloading"), sample_task("f", "failed"),
                                 sample_task("p", "paused")};
  const QList<TaskView> second = {sample_task("x", "cancelled"), sample_task("a", "completed", "completed"),
                                  sample_task("n", "active", "downloading")};
  struct Fill {
    const char* name;
    QList<TaskView> tasks;
    QStringList shown;  // under "active"
    QStringList all;    // newest first
  };
  // The second fill reuses the id "a" with a new status: it was shown under "active" before and
  // must be hidden now, so neither the row nor its visibility may carry over.
  for (const Fill& fill : {Fill{"first", first, {"p", "a", "q"}, {"p", "f", "a", "c", "q"}},
                           Fill{"again, fewer rows", second, {"n"}, {"n", "a", "x"}}}) {
    SCOPED_TRACE(fill.name);
    QList<QPointer<TaskRow>> old;
    // Includes the rows hidden by the filter. The collection is empty on the first pass, when the
    // list has no rows.
    for (TaskRow* row : list.container->findChildren<TaskRow*>()) old << row;
    list.set_tasks(fill.tasks);
    // The same as the same snapshots given one by one to an empty list.
    TaskList one_by_one;
    one_by_one.set_filter("active");
    // This list is not on screen, so the comparison also shows that visible_task_ids() does not
    // depend on the window being visible.
    for (const TaskView& task : fill.tasks) one_by_one.update_task(task);
    EXPECT_EQ(list.visible_task_ids(), fill.shown);
    EXPECT_EQ(list.visible_task_ids(), one_by_one.visible_task_ids());
    EXPECT_EQ(list.count_label->text(), one_by_one.count_label->text());
    EXPECT_EQ(list.task_count(), fill.all.size());
    EXPECT_TRUE(list.empty_state->isHidden());
    for (int i = 0; i < fill.all.size(); ++i) {
      TaskRow* row = list.row_for(fill.all[i]);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(list.rows_layout->indexOf(row), i);
      // Read before the event loop has turned again, so the visibility has to be right as soon as
      // set_tasks() returns.
      EXPECT_EQ(row->isVisible(), fill.shown.contains(fill.all[i])) << fill.all[i].toStdString();
    }
    settle(list);
    expect_column_geometry(list);
    flush_deletes();
    // QPointer turns null when its object is destroyed, so this catches rows that were taken out
    // of the layout but never released.
    for (const auto& row : old) EXPECT_TRUE(row.isNull());
    list.set_filter("all");
    EXPECT_EQ(list.visible_task_ids(), fill.all);
    settle(list);
    expect_column_geometry(list);
    // The expected rows of the next fill assume this filter.
    list.set_filter("active");
  }
}

// Rows that wait cost no widget; the list counts their tasks at once and builds each, topmost
// first, from the latest snapshot it was given.
TEST(TaskList, WaitingRowsAreCountedAtOnceAndBuiltTopFirstFromTheirLatestSnapshot) {
  TaskList list;
  // The second argument limits how many rows are built at once. They are the newest, "F" and "E";
  // the other four tasks wait as snapshots.
  list.set_tasks({sample_task("A"), sample_task("B"), sample_task("C", "completed", "completed"), sample_task("D"),
                  sample_task("E"), sample_task("F")},
                 2);
  EXPECT_EQ(list.task_count(), 6);
  EXPECT_EQ(list.row_count(), 2);
  EXPECT_EQ(list.container->findChildren<TaskRow*>().size(), 2);
  EXPECT_TRUE(list.rows_waiting());
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"F", "E"}));
  // A waiting task has no row yet, so callers of row_for() must expect null even for an id that is
  // in the list.
  EXPECT_EQ(list.row_for("D"), nullptr);
  EXPECT_EQ(list.count_label->text(), QStringLiteral("6 个任务 · 仅保存在本机"));
  EXPECT_TRUE(list.empty_state->isHidden());

  list.update_task(sample_task("B", "failed"));  // its row waits: only the snapshot changes
  EXPECT_EQ(list.row_count(), 2);
  list.update_task(sample_task("G"));  // a new task without waiting goes on top at once
  // The second argument allows the row to wait. "H" is counted at once but becomes visible only
  // when it is built, above "G".
  list.update_task(sample_task("H"), true);
  EXPECT_EQ(list.row_for("H"), nullptr);
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"G", "F", "E"}));
  EXPECT_EQ(list.count_label->text(), QStringLiteral("8 个任务 · 仅保存在本机"));

  // However small the budget, a piece builds one row, the topmost that waits.
  EXPECT_TRUE(list.build_waiting_rows(std::chrono::microseconds(0)));
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"H", "G", "F", "E"}));
  EXPECT_FALSE(list.build_waiting_rows(std::chrono::hours(1)));
  EXPECT_FALSE(list.rows_waiting());

  // The same as a list given every task at once.
  TaskList single;
  // Gives the tasks in their order of arrival, "B" with its later status, so that both lists
  // should agree in places as well as contents.
  single.set_tasks({sample_task("A"), sample_task("B", "failed"), sample_task("C", "completed", "completed"),
                    sample_task("D"), sample_task("E"), sample_task("F"), sample_task("G"), sample_task("H")});
  ASSERT_EQ(list.visible_task_ids(), single.visible_task_ids());
  for (const QString& id : single.visible_task_ids()) {
    // Compares the layout positions too, since "H" was built after "G" and still had to be
    // inserted above it.
    EXPECT_EQ(list.rows_layout->indexOf(list.row_for(id)), single.rows_layout->indexOf(single.row_for(id)))
        << id.toStdString();
    EXPECT_EQ(list.row_for(id)->progress_label->text(), single.row_for(id)->progress_label->text()) << id.toStdString();
  }
  // "B" was updated while it waited, so its row must be built from the failed snapshot and not
  // from the one given first.
  EXPECT_EQ(list.row_for("B")->progress_label->text(), QStringLiteral("未完成"));
  list.complete_rows();  // nothing left: nothing changes
  EXPECT_EQ(list.row_count(), 8);
}

// While rows wait, the filter's empty state and the count read as they will once all are
// built; a filter change builds them first, since it may select exactly those.
TEST(TaskList, WhileRowsWaitTheEmptyStateAndCountTakeEveryTask) {
  struct Case {
    const char* filter;
    QStringList after_filter;  // the rows shown once the filter is selected again
  };
  const QList<TaskView> tasks = {sample_task("a", "failed"), sample_task("b", "completed", "completed"),
                                 sample_task("c", "completed", "completed"), sample_task("d")};
  // Only "d", the newest, is built: some filters show none of the built rows.
  for (const Case& c : {Case{"failed", {"a"}}, Case{"active", {"d"}}, Case{"completed", {"c", "b"}},
                        Case{"all", {"d", "c", "b", "a"}}}) {
    SCOPED_TRACE(c.filter);
    TaskList list;
    list.set_filter(c.filter);
    // Builds the row of "d" only. Under "failed" and "completed" that row is hidden, so for a
    // moment nothing is shown although there are matches.
    list.set_tasks(tasks, 1);
    ASSERT_TRUE(list.rows_waiting());
    EXPECT_TRUE(list.empty_state->isHidden()) << "a task matches: its row is on its way";
    EXPECT_EQ(list.count_label->text(), QStringLiteral("4 个任务 · 仅保存在本机"));
    // Selecting the filter that is already set must still build the waiting rows; returning early
    // for an unchanged filter would leave them waiting.
    list.set_filter(c.filter);
    EXPECT_FALSE(list.rows_waiting());
    EXPECT_EQ(list.visible_task_ids(), c.after_filter);
  }
  // No task matches: the filter's empty state, rows waiting or not.
  TaskList list;
  list.set_filter("active");
  // With a limit of 0 no row exists, so the empty state can only be decided from the snapshots.
  list.set_tasks({sample_task("a", "failed"), sample_task("b", "completed", "completed")}, 0);
  EXPECT_EQ(list.row_count(), 0);
  EXPECT_FALSE(list.empty_state->isHidden());
  EXPECT_EQ(list.empty_title->text(), QStringLiteral("当前筛选下暂无任务"));
  EXPECT_EQ(list.count_label->text(), QStringLiteral("2 个任务 · 仅保存在本机"));
  // Replacing the tasks drops the waiting rows with them.
  list.set_tasks(QList<TaskView>{}, 0);
  EXPECT_FALSE(list.rows_waiting());
  EXPECT_EQ(list.count_label->text(), QStringLiteral("等待素材"));
}

// A piece of a list on screen leaves its rows shown, polished and in the column: nothing of
// their cost is left for a later turn of the event loop.
TEST_F(StyledTaskList, RowsBuiltOnScreenArePolishedWithinTheirPiece) {
  TaskList list;
  list.resize(1000, 700);
  // Only "c", the newest, is built before the list is shown; "b" and "a" wait.
  list.set_tasks({sample_task("a", "completed", "completed"), sample_task("b", "failed"), sample_task("c")}, 1);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  settle(list);
  list.update_task(sample_task("d", "active", "downloading"), true);
  // A budget of zero makes each call build one row, here "d", "b" and "a" in turn. The body is
  // empty because the call does the work and its result ends the loop.
  while (list.build_waiting_rows(std::chrono::microseconds(0))) {
  }
  // "c" is left out, as it was built before the window was shown and was polished in the usual
  // way.
  for (const QString& id : {QStringLiteral("d"), QStringLiteral("b"), QStringLiteral("a")}) {
    const TaskRow* row = list.row_for(id);
    ASSERT_NE(row, nullptr) << id.toStdString();
    EXPECT_TRUE(row->isVisible()) << id.toStdString();
    // Qt sets this attribute once a widget has received its style. It is read before any further
    // turn of the event loop, so the piece itself has to have done the polishing.
    EXPECT_TRUE(row->testAttribute(Qt::WA_WState_Polished)) << id.toStdString();
    EXPECT_TRUE(row->filename_label->testAttribute(Qt::WA_WState_Polished)) << id.toStdString();
    EXPECT_GE(row->height(), TaskRow::MIN_HEIGHT) << id.toStdString();
  }
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"d", "c", "b", "a"}));
  settle(list);
  expect_column_geometry(list);
}

// The row built to warm the shared caches leaves nothing behind, before or among real rows.
TEST_F(StyledTaskList, AWarmUpLeavesTheListAsItWas) {
  TaskList list;
  list.resize(1000, 700);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  list.warm_up();
  EXPECT_EQ(list.task_count(), 0);
  // There is no flush_deletes() before this check, so a row that was merely marked for later
  // deletion would still be found.
  EXPECT_TRUE(list.findChildren<TaskRow*>().isEmpty());
  EXPECT_TRUE(list.empty_state->isVisible());
  list.set_tasks({sample_task("a", "completed", "completed"), sample_task("b")});
  // Called a second time with real rows present, which must keep their number, order and places.
  list.warm_up();
  EXPECT_EQ(list.findChildren<TaskRow*>().size(), 2);
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"b", "a"}));
  settle(list);
  expect_column_geometry(list);
}

TEST(TaskList, SetTasksReplacesEveryRow) {
  TaskList list;
  list.set_tasks({sample_task("A"), sample_task("B")});
  QPointer<TaskRow> old = list.row_for("A");
  // "A" is given twice and must end up as a single row, below "C".
  list.set_tasks({sample_task("A"), sample_task("A"), sample_task("C")});
  EXPECT_EQ(list.visible_task_ids(), (QStringList{"C", "A"}));
  // Checked before flush_deletes(): a row waiting for deletion still occupies its address, so the
  // new row cannot have got the same one by chance.
  EXPECT_NE(list.row_for("A"), old.data());
  flush_deletes();
  EXPECT_TRUE(old.isNull());
  EXPECT_EQ(list.container->findChildren<TaskRow*>().size(), 2);
  list.set_tasks(QList<TaskView>{});
  flush_deletes();
  EXPECT_TRUE(list.container->findChildren<TaskRow*>().isEmpty());
  EXPECT_TRUE(list.clear_button->isHidden());
  EXPECT_EQ(list.minimumHeight(), 136);
}

TEST(TaskList, DensityFollowsTasksAndAnnouncement) {
  TaskList list;
  // Each run of white space, here line break and tab or U+3000, becomes one space, and the ends
  // are trimmed.
  list.set_announcement(QStringLiteral("  系统\n\t维护\u3000通知  "));
  EXPECT_EQ(list.announcement_text(), QStringLiteral("系统 维护 通知"));
  EXPECT_EQ(list.announcement_label->toolTip(), QStringLiteral("系统 维护 通知"));
  EXPECT_TRUE(list.announcement_label->text().startsWith(QStringLiteral("公告 · ")));
  EXPECT_FALSE(list.filters_bar->isHidden());
  // Without tasks the bar is shown for the announcement alone, so the filter and clear buttons in
  // it stay hidden.
  EXPECT_TRUE(list.filter_buttons.value("all")->isHidden());
  EXPECT_TRUE(list.clear_button->isHidden());
  // An announcement makes the empty panel 28 pixels taller than the 136 it has otherwise.
  EXPECT_EQ(list.minimumHeight(), 164);
  EXPECT_EQ(list.maximumHeight(), 164);

  list.update_task(sample_task("t"));
  EXPECT_EQ(list.minimumHeight(), 220);
  // This is Qt's largest widget size, meaning that the fixed height of the empty state has been
  // lifted.
  EXPECT_EQ(list.maximumHeight(), 16777215);
  EXPECT_EQ(list.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  EXPECT_FALSE(list.clear_button->isHidden());
  int cleared = 0;
  QObject::connect(&list, &TaskList::clear_history_requested, [&] { ++cleared; });
  QTest::mouseClick(list.clear_button, Qt::LeftButton);
  EXPECT_EQ(cleared, 1);

  list.set_tasks(QList<TaskView>{});
  // A text of white space only counts as no announcement and hides the bar again, which takes the
  // panel back to 136.
  list.set_announcement(QStringLiteral(" \n\u3000 "));
  EXPECT_EQ(list.announcement_text(), QString());
  EXPECT_EQ(list.announcement_label->text(), QString());
  EXPECT_EQ(list.announcement_label->toolTip(), QString());
  EXPECT_TRUE(list.filters_bar->isHidden());
  EXPECT_EQ(list.maximumHeight(), 136);
}

TEST(TaskList, AnnouncementIsElidedToTheLabelAndShownLiterally) {
  TaskList list;
  list.update_task(sample_task("t"));
  list.resize(700, 400);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  const QString text = QStringLiteral("<b>x</b> ") + QString(200, QChar(u'告'));
  list.set_announcement(text);
  // Repeats the 8 pixels that the list keeps free when it cuts the text, so the two values have to
  // change together.
  const int available = std::max(0, list.announcement_label->width() - 8);
  // Guards the comparison below: with no width to fill, the check on the cut text would say
  // nothing.
  ASSERT_GT(available, 0);
  EXPECT_EQ(list.announcement_label->text(),
            list.announcement_label->fontMetrics().elidedText(QStringLiteral("公告 · ") + text, Qt::ElideRight, available));
  EXPECT_TRUE(list.announcement_label->text().startsWith(QStringLiteral("公告 · <b>x</b>")));
  EXPECT_EQ(list.announcement_label->textFormat(), Qt::PlainText);
  // Narrower list: the text is elided again to the new width.
  const QString wide = list.announcement_label->text();
  list.resize(450, 400);
  QApplication::processEvents();
  // A shorter text shows that the cut was made again from the full announcement width; a layout
  // that only clipped the label would leave the string as it was.
  EXPECT_LT(list.announcement_label->text().size(), wide.size());

  // Sending the event directly opens the tooltip without hovering or waiting for its delay.
  QHelpEvent tip(QEvent::ToolTip, QPoint(2, 2), list.announcement_label->mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(list.announcement_label, &tip);
  // QToolTip renders text that looks like markup, so the tags have to be escaped to appear as
  // typed.
  EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
  // The tooltip is shared by the application and would otherwise stay up after this list is gone.
  QToolTip::hideText();
}

TEST(TaskList, AnnouncementSetBeforeTheListIsShownIsElidedToItsFinalWidth) {
  TaskList list;
  // The label does not have its final width yet. A cut made now and not repeated on resizing would
  // stay too short, although the whole text fits into 900 pixels.
  list.set_announcement(QStringLiteral("系统将于今晚 23:00 进行例行维护"));
  list.resize(900, 200);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  QApplication::processEvents();
  EXPECT_EQ(list.announcement_label->text(), QStringLiteral("公告 · 系统将于今晚 23:00 进行例行维护"));
}

TEST(TaskList, RowSignalsAreForwardedWithTheTaskId) {
  TaskList list;
  QStringList got;
  // Makes one recorder per signal. The inner lambda copies `name`, since the parameter of the
  // outer one is gone when the signal arrives, and refers to `got`, which outlives the clicks.
  auto rec = [&](const char* name) { return [&got, name](const QString& id) { got << QString::fromLatin1(name) + u':' + id; }; };
  QObject::connect(&list, &TaskList::pause_requested, rec("pause"));
  QObject::connect(&list, &TaskList::retry_requested, rec("retry"));
  QObject::connect(&list, &TaskList::details_requested, rec("details"));
  QObject::connect(&list, &TaskList::cancel_requested, rec("cancel"));
  QObject::connect(&list, &TaskList::play_requested, rec("play"));
  QObject::connect(&list, &TaskList::open_location_requested, rec("open"));
  QObject::connect(&list, &TaskList::resume_requested, rec("resume"));
  TaskView failed = sample_task("f", "failed");
  // This code changes the caption to continuing the download, as checked at the end, while the
  // click still has to arrive as a retry.
  failed.error_code = QStringLiteral("LOCAL_STORAGE_ERROR");
  TaskView done = sample_task("d", "completed", "completed");
  done.downloaded_files = {QStringLiteral("v.mp4")};
  list.set_tasks({sample_task("a", "active", "downloading"), failed, done, sample_task("p", "paused")});
  // The same button acts by status: it pauses the active task, retries the failed one, opens the
  // location of the completed one and resumes the paused one.
  QTest::mouseClick(list.row_for("a")->control_button, Qt::LeftButton);
  QTest::mouseClick(list.row_for("a")->cancel_button, Qt::LeftButton);
  QTest::mouseClick(list.row_for("f")->control_button, Qt::LeftButton);
  QTest::mouseClick(list.row_for("f")->detail_button, Qt::LeftButton);
  QTest::mouseClick(list.row_for("d")->play_button, Qt::LeftButton);
  QTest::mouseClick(list.row_for("d")->control_button, Qt::LeftButton);
  QTest::mouseClick(list.row_for("p")->control_button, Qt::LeftButton);
  // Comparing the whole list also shows that no click sent a second signal or the id of another
  // row.
  EXPECT_EQ(got, (QStringList{"pause:a", "cancel:a", "retry:f", "details:f", "play:d", "open:d", "resume:p"}));
  EXPECT_EQ(list.row_for("f")->control_button->text(), QStringLiteral("继续下载"));
}

}  // namespace
}  // namespace velko::ui
