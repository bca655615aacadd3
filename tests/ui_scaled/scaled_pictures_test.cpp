// The painted pictures of the window, the sign-in dialog and the activity panel on a screen
// scaled by QT_SCALE_FACTOR (1, 1.5 and 2, one run each), and after a move to a screen of twice
// that ratio.

#include <QAbstractButton>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

#include <map>

#include "app/theme/theme.h"
#include "app/ui/dialogs/login_dialog.h"
#include "app/ui/icons.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/ai_activity.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/task_list.h"
#include "app/ui/widgets/task_row.h"
#include "ui/main_window/window_fixture.h"
#include "support/widgets_tasks.h"

namespace velko::ui::testing {
namespace {

struct Picture {
  Picture() = default;
  Picture(const char* name, int size, QString color, QString accent = {})
      : name(QString::fromLatin1(name)), size(size), color(std::move(color)), accent(std::move(accent)) {}
  Picture(QString name, int size, QString color, QString accent = {})
      : name(std::move(name)), size(size), color(std::move(color)), accent(std::move(accent)) {}
  QString name;
  int size = 0;
  QString color;
  QString accent;
};

QImage image_of(const QPixmap& pixmap) { return pixmap.toImage().convertToFormat(QImage::Format_ARGB32); }

qreal scale_factor() { return qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble(); }

// What a button shows at `ratio` for a picture of `p.size` in a box of `box` pixels: the picture
// scaled down to a smaller box, or unscaled in the middle of a larger one.
QImage expected_button_image(const Picture& p, QSize box, qreal ratio) {
  QPixmap picture = icon_pixmap(p.name, p.size, p.color, p.accent, ratio);
  picture.setDevicePixelRatio(1.0);  // worked on in device pixels
  const QSize target = box * ratio;
  if (picture.width() > target.width()) {
    return image_of(picture.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  }
  QImage canvas(target, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  painter.drawPixmap((target.width() - picture.width()) / 2, (target.height() - picture.height()) / 2, picture);
  painter.end();
  return canvas.convertToFormat(QImage::Format_ARGB32);
}

// At `ratio` every label's pixmap is the picture painted at that ratio, as large in the window as
// before; at 1 it is today's pixmap exactly. Every button's icon, as its style asks for it, is
// painted at `ratio`; at 1 it is what an icon of today's pixmap gives.
void expect_painted_at(const std::map<QWidget*, Picture>& pictures, qreal ratio) {
  for (const auto& [widget, p] : pictures) {
    SCOPED_TRACE((widget->metaObject()->className() + QStringLiteral(" ") + p.name + u' ' + QString::number(p.size)).toStdString());
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      const QPixmap pm = label->pixmap();
      EXPECT_EQ(pm.devicePixelRatio(), ratio);
      EXPECT_EQ(pm.deviceIndependentSize().toSize(), QSize(p.size, p.size));
      const QPixmap expected =
          ratio == 1.0 ? icon_pixmap(p.name, p.size, p.color, p.accent) : icon_pixmap(p.name, p.size, p.color, p.accent, ratio);
      EXPECT_EQ(image_of(pm), image_of(expected));
      // The label asks for the room it asked for with today's pixmap.
      const QSize hint = label->sizeHint();
      label->setPixmap(icon_pixmap(p.name, p.size, p.color, p.accent));
      EXPECT_EQ(hint, label->sizeHint());
      label->setPixmap(pm);
    } else {
      auto* button = qobject_cast<QAbstractButton*>(widget);
      ASSERT_NE(button, nullptr);
      const QIcon::Mode mode = button->isEnabled() ? QIcon::Normal : QIcon::Disabled;
      const QSize box = button->iconSize();
      const QPixmap pm = button->icon().pixmap(box, ratio, mode);
      EXPECT_EQ(pm.devicePixelRatio(), ratio);
      if (ratio == 1.0) {
        const QIcon today(icon_pixmap(p.name, p.size, p.color, p.accent));
        EXPECT_EQ(image_of(pm), image_of(today.pixmap(box, 1.0, mode)));
      } else {
        EXPECT_EQ(pm.size(), box * ratio);
        if (mode == QIcon::Normal) {
          EXPECT_EQ(image_of(pm), expected_button_image(p, box, ratio));
        }
      }
    }
  }
}

// Every widget under `roots` that shows a picture: a label with a pixmap or a button with an
// icon. The line edits' clear buttons show the style's own icon, not a painted one.
std::vector<QWidget*> widgets_with_pictures(const std::vector<QWidget*>& roots) {
  std::vector<QWidget*> found;
  for (QWidget* root : roots) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
      if (!label->pixmap().isNull()) found.push_back(label);
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
      if (!button->icon().isNull() && !button->inherits("QLineEditIconButton")) found.push_back(button);
    }
  }
  return found;
}

class ScaledPicturesTest : public WindowTest {
 protected:
  struct RowCase {
    TaskView task;
    const char* control_icon;  // nullptr: none
    int control_size;
  };

  // The demo window with rows in every state, the activity panel beside it and the sign-in
  // dialog, all shown on the first screen, and the pictures each of them should show.
  std::map<QWidget*, Picture> open_everything() {
    MainWindow& w = demo_window();
    auto mixed = sample_task(QStringLiteral("m1"), QStringLiteral("active"), QStringLiteral("downloading"));
    mixed.video_count = 1;
    mixed.image_count = 2;
    auto paused = sample_task(QStringLiteral("p1"), QStringLiteral("paused"), QStringLiteral("downloading"));
    paused.video_count = 1;
    auto done = sample_task(QStringLiteral("c1"), QStringLiteral("completed"), QStringLiteral("completed"));
    done.image_count = 1;
    done.downloaded_files = {QStringLiteral("a.jpg")};
    auto failed = sample_task(QStringLiteral("f1"), QStringLiteral("failed"), QStringLiteral("analyzing"));
    failed.can_retry = true;
    failed.error_message = QStringLiteral("网络连接不稳定，请检查网络后重试");
    const RowCase rows[] = {
        {sample_task(QStringLiteral("q1")), nullptr, 0},
        {mixed, "pause", 13},
        {paused, "play", 13},
        {done, "folder", 14},
        {failed, "retry", 14},
        {sample_task(QStringLiteral("x1"), QStringLiteral("cancelled"), QStringLiteral("downloading")), nullptr, 0},
    };
    QList<TaskView> tasks;
    for (const RowCase& r : rows) tasks << r.task;
    w.task_list->set_tasks(tasks);
    w.activity_panel->set_tasks({mixed, done, failed});
    w.resize(1180, 760);
    w.move(40, 40);
    w.show();
    w.activity_panel->move(40, 900);
    w.activity_panel->show();
    dialog = std::make_unique<LoginDialog>(&w);
    dialog->show();

    const QString brand = COLORS["brand"];
    const QString muted = COLORS["muted"];
    const QString blue = QString::fromLatin1(VELKO_BLUE);
    const QString orange = QString::fromLatin1(VELKO_ORANGE);
    std::map<QWidget*, Picture> pictures{
        {w.header->mark, {"brand", 30, blue, orange}},
        {w.header->account_avatar, {"user", 14, brand}},
        {w.header->service_icon, {"cloud", 15, COLORS["success"]}},
        {w.header->preview_button, {"settings", 16, muted}},
        {w.material_input->mark, {"paste", 20, brand}},
        {w.material_input->paste_button, {"paste", 16, brand}},
        {w.material_input->primary_button, {"spark", 17, QStringLiteral("#FFFFFF")}},
        {w.material_input->open_button, {"folder", 16, muted}},
        {w.task_list->empty_icon, {"spark", 20, brand}},
        {w.open_output_button, {"folder", 16, muted}},
        {w.bottom_action_bar->findChild<QLabel*>(), {"cloud", 17, COLORS["success"]}},
        {dialog->findChild<QLabel*>(), {"brand", 34, blue, orange}},
    };
    for (const RowCase& r : rows) {
      TaskRow* row = w.task_list->row_for(r.task.id);
      EXPECT_NE(row, nullptr) << r.task.id.toStdString();
      if (row == nullptr) continue;
      pictures[row->play_button] = {TaskRow::_media_icon_name(r.task), 21, brand, brand};
      pictures[row->detail_button] = {"details", 14, muted};
      if (r.control_icon != nullptr) pictures[row->control_button] = {r.control_icon, r.control_size, muted};
    }
    const QList<QLabel*> activity = w.activity_panel->findChildren<QLabel*>();
    const std::map<QString, Picture> activity_icons{
        {mixed.title, {"spark", 15, brand}}, {done.title, {"shield", 15, brand}}, {failed.title, {"retry", 15, COLORS["error"]}}};
    for (QLabel* title : activity) {
      const auto it = activity_icons.find(title->text());
      if (it == activity_icons.end()) continue;
      // The icon is the first label of the title's line.
      pictures[title->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly).front()] = it->second;
    }

    // Nothing shows a picture that the table misses.
    for (QWidget* found : widgets_with_pictures({&w, w.activity_panel.get(), dialog.get()})) {
      EXPECT_TRUE(pictures.count(found)) << found->metaObject()->className() << " " << found->objectName().toStdString();
    }
    EXPECT_EQ(pictures.size(), 12u + 6 * 2 + 4 + 3);
    return pictures;
  }

  void TearDown() override {
    dialog.reset();
    WindowTest::TearDown();
  }

  std::unique_ptr<LoginDialog> dialog;
};

TEST_F(ScaledPicturesTest, EveryPictureIsPaintedAtTheWindowsRatio) {
  const std::map<QWidget*, Picture> pictures = open_everything();
  const qreal ratio = scale_factor();
  ASSERT_EQ(window->devicePixelRatioF(), ratio);
  ASSERT_EQ(dialog->devicePixelRatioF(), ratio);
  expect_painted_at(pictures, ratio);

  // The window icon holds the picture for the window's ratio too, up to its largest size.
  for (int size : {16, 32, 256}) {
    const QPixmap icon = window->windowIcon().pixmap(QSize(size, size), ratio);
    EXPECT_EQ(icon.devicePixelRatio(), ratio) << size;
    EXPECT_EQ(icon.size(), QSize(size, size) * ratio) << size;
  }
}

TEST_F(ScaledPicturesTest, PicturesArePaintedAgainOnAScreenOfAnotherRatio) {
  const std::map<QWidget*, Picture> pictures = open_everything();
  const QList<QScreen*> screens = QGuiApplication::screens();
  ASSERT_EQ(screens.size(), 2);
  const qreal ratio = scale_factor();
  const qreal sharper = screens[1]->devicePixelRatio();
  ASSERT_EQ(sharper, 2 * ratio);

  const auto all_at = [&](qreal r) {
    for (const auto& [widget, p] : pictures) {
      if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && label->pixmap().devicePixelRatio() != r) {
        return false;
      }
    }
    return true;
  };
  const QPoint there = screens[1]->geometry().topLeft() + QPoint(40, 40);
  window->move(there);
  window->activity_panel->move(there + QPoint(0, 860));
  dialog->move(there + QPoint(100, 100));
  ASSERT_TRUE(wait_until([&] { return all_at(sharper); }));
  ASSERT_EQ(window->devicePixelRatioF(), sharper);
  expect_painted_at(pictures, sharper);

  // And back again.
  window->move(QPoint(40, 40));
  window->activity_panel->move(QPoint(40, 900));
  dialog->move(QPoint(140, 140));
  ASSERT_TRUE(wait_until([&] { return all_at(ratio); }));
  expect_painted_at(pictures, ratio);
}

TEST_F(ScaledPicturesTest, LabelsShownFirstOnTheSharperScreenArePaintedThere) {
  // A dialog built while nothing places it, then shown on the other screen: its logo was painted
  // for the first screen and is painted again there.
  const QList<QScreen*> screens = QGuiApplication::screens();
  ASSERT_EQ(screens.size(), 2);
  LoginDialog dialog;
  auto* logo = dialog.findChild<QLabel*>();
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->pixmap().devicePixelRatio(), scale_factor());
  dialog.move(screens[1]->geometry().topLeft() + QPoint(60, 60));
  dialog.show();
  const qreal sharper = screens[1]->devicePixelRatio();
  ASSERT_TRUE(wait_until([&] { return dialog.devicePixelRatioF() == sharper; }));
  EXPECT_EQ(logo->pixmap().devicePixelRatio(), sharper);
  EXPECT_EQ(image_of(logo->pixmap()), image_of(icon_pixmap(QStringLiteral("brand"), 34, QString::fromLatin1(VELKO_BLUE),
                                                           QString::fromLatin1(VELKO_ORANGE), sharper)));

  // A label built on its own and then put into the shown dialog paints its picture there.
  auto* later = new QLabel;
  show_icon(later, QStringLiteral("cloud"), 15, COLORS["success"]);
  EXPECT_EQ(later->pixmap().devicePixelRatio(), scale_factor());
  dialog.layout()->addWidget(later);
  ASSERT_TRUE(wait_until([&] { return later->isVisible(); }));
  EXPECT_EQ(later->pixmap().devicePixelRatio(), sharper);
}

}  // namespace
}  // namespace velko::ui::testing
