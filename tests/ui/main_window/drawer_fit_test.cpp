// The detail drawer inside a real window, styled as the application styles it: at every window
// size the user can choose, each text stands clear of the others and inside the drawer.

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QScrollBar>
#include <QToolButton>

#include "app/theme/theme.h"
#include "app/ui/widgets/task_detail_drawer.h"
#include "ui/main_window/window_fixture.h"

namespace velko::ui::testing {
namespace {

class DrawerFitTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    _saved_sheet = qApp->styleSheet();
    qApp->setStyleSheet(APP_STYLESHEET);
  }
  void TearDown() override {
    WindowTest::TearDown();
    qApp->setStyleSheet(_saved_sheet);
  }

  // The window on screen with the full task in its drawer.
  TaskDetailDrawer* show_full_task(MainWindow& w) {
    w.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
    const DownloadTask task = full_task();
    w._on_task_created(task);
    w._show_task_detail(QString::fromStdString(task.id));
    return w.detail_drawer;
  }

  // A failed, retryable task with every part the drawer can show.
  DownloadTask full_task() {
    DownloadTask task({.id = "0123456789abcdef0123456789abcdef",
                       .title = "service title",
                       .output_dir = output_dir,
                       .submitted_link = "https://v.example.com/s/iRNBho6u/"});
    task.status = TaskStatus::FAILED;
    task.error_message = "网络连接不稳定，请检查网络后重试";
    task.error_code = "NETWORK_UNSTABLE";
    task.can_retry = true;
    task.downloaded_files = {"夏日街景素材_海边日落延时摄影.mp4", "b.mp4"};
    for (int i = 0; i < 12; ++i) {
      task.timeline.push_back({.time_text = "09:05:" + std::to_string(10 + i), .message = "AI正在分析素材，第 " + std::to_string(i + 1) + " 步"});
    }
    return task;
  }

 private:
  QString _saved_sheet;
};

// Each layout under `root` has been applied to its widget's current size, and each scroll bar
// that shows when needed has been shown or hidden for its current range.
bool layouts_settled(QWidget* root) {
  bool redone = false;
  for (QLayout* layout : root->findChildren<QLayout*>()) redone = layout->activate() || redone;
  if (root->layout()) redone = root->layout()->activate() || redone;
  for (QScrollArea* area : root->findChildren<QScrollArea*>()) {
    const QScrollBar* bar = area->verticalScrollBar();
    if (area->verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded &&
        bar->isVisibleTo(area) != (bar->maximum() > bar->minimum())) {
      return false;
    }
  }
  return !redone;
}

struct TextPlace {
  QWidget* widget;
  QRect full;     // the widget's rectangle, in the drawer's coordinates
  QRect visible;  // what of it its ancestors up to the drawer let through
};

// Every shown widget of the drawer that draws text.
QList<TextPlace> text_places(QWidget* drawer) {
  QList<TextPlace> places;
  for (QWidget* w : drawer->findChildren<QWidget*>()) {
    QString text;
    if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
    if (text.isEmpty() || !w->isVisibleTo(drawer)) continue;
    const QRect full(w->mapTo(drawer, QPoint(0, 0)), w->size());
    QRect visible = full;
    for (QWidget* up = w->parentWidget(); up && up != drawer; up = up->parentWidget()) {
      visible &= QRect(up->mapTo(drawer, QPoint(0, 0)), up->size());
    }
    places.append({w, full, visible});
  }
  return places;
}

// The height a text widget needs at its width.
int needed_height(QWidget* w) {
  return w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->minimumSizeHint().height();
}

QScrollArea* timeline_of(TaskDetailDrawer* drawer) {
  for (auto* scroll : drawer->findChildren<QScrollArea*>()) {
    if (scroll->widget() && scroll->widget()->layout() == drawer->timeline_layout) return scroll;
  }
  return nullptr;
}

QString name_of(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text().left(16);
  return qobject_cast<QAbstractButton*>(w)->text();
}

TEST_F(DrawerFitTest, NoTextOfTheDrawerIsDrawnOverAnotherAtAnyWindowSize) {
  MainWindow& w = open_window();
  TaskDetailDrawer* drawer = show_full_task(w);
  ASSERT_TRUE(drawer->isVisible());
  ASSERT_FALSE(drawer->retry_button->isHidden());
  ASSERT_FALSE(drawer->files_label->isHidden());

  const QSize sizes[] = {{1024, 680}, {1024, 760}, {1100, 720}, {1180, 760},
                         {1280, 800}, {1400, 680}, {1400, 900}};
  for (const bool note : {false, true}) {
    drawer->diagnostics_toggle->setChecked(note);
    for (const QSize& size : sizes) {
      SCOPED_TRACE(QStringLiteral("%1x%2, note %3").arg(size.width()).arg(size.height()).arg(note).toStdString());
      w.resize(size);
      const auto placed = [&] {
        const int width = std::min(420, std::max(360, w.body->width() - 80));
        const int height = std::max(360, w.body->height() - w.bottom_action_bar->height() - 24);
        return drawer->geometry() == QRect(w.body->width() - width - 12, 12, width, height);
      };
      ASSERT_TRUE(wait_until([&] { return w.size() == size && placed() && layouts_settled(drawer); }));

      // What does not fit can be scrolled to; the texts around the timeline scroll only once
      // the timeline has given way as far as it goes.
      for (QScrollArea* scroll : drawer->findChildren<QScrollArea*>()) {
        EXPECT_GE(scroll->verticalScrollBar()->maximum(), scroll->widget()->height() - scroll->viewport()->height());
        if (scroll != timeline_of(drawer) && scroll->verticalScrollBar()->isVisible()) {
          EXPECT_EQ(timeline_of(drawer)->height(), TaskDetailDrawer::TIMELINE_MIN_HEIGHT);
        }
      }
      const QRect area = drawer->rect();
      ASSERT_TRUE(QRect(QPoint(0, 0), w.body->size()).contains(drawer->geometry()));
      const QList<TextPlace> places = text_places(drawer);
      ASSERT_GE(places.size(), 10);
      for (int i = 0; i < places.size(); ++i) {
        const TextPlace& a = places[i];
        if (a.visible.isEmpty()) continue;  // scrolled out of sight
        EXPECT_TRUE(area.contains(a.visible)) << name_of(a.widget).toStdString();
        if (a.visible == a.full) {
          // Shown whole: then as tall as its text.
          EXPECT_GE(a.full.height(), needed_height(a.widget)) << name_of(a.widget).toStdString();
        }
        for (int j = i + 1; j < places.size(); ++j) {
          const TextPlace& b = places[j];
          EXPECT_FALSE(a.visible.intersects(b.visible))
              << name_of(a.widget).toStdString() << " over " << name_of(b.widget).toStdString();
        }
      }
    }
  }
}

TEST_F(DrawerFitTest, TheTimelineKeepsItsFullHeightWhereTheDrawerHasRoom) {
  MainWindow& w = open_window();
  TaskDetailDrawer* drawer = show_full_task(w);
  w.resize(1400, 900);
  ASSERT_TRUE(wait_until([&] { return w.size() == QSize(1400, 900) && layouts_settled(drawer); }));
  QScrollArea* timeline = timeline_of(drawer);
  ASSERT_NE(timeline, nullptr);
  EXPECT_GE(timeline->height(), 220);
  // The rows stand in the drawer's full width, not beside a second scroll bar.
  EXPECT_EQ(timeline->width(), drawer->contentsRect().width() - 36);
}

}  // namespace
}  // namespace velko::ui::testing
