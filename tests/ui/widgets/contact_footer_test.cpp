/*
 * Checks a footer with a website link and a contact label that pops up a QR image, together with a
 * separate tutorial link. Temporary program folders are filled before a footer is built on them,
 * which controls the image it finds. Mouse and enter events are sent straight to the widgets, and
 * requested addresses are collected from signals. The placement tests put the footer in a shown
 * window and compare the popup's position with the label's in screen coordinates.
 */
#include "app/ui/widgets/contact_footer.h"

#include "app/domain/service_host.h"
#include "app/ui/qt_text.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace velko::ui {
namespace {

QString host() { return to_qstring(SERVICE_WEB_HOST); }

// Delivers the press synchronously to the given widget, without hit testing, so the widget need
// not be visible. The button is passed twice, as the one that caused the event and as the one held
// down. No release follows, so the links must react to the press itself.
void press(QWidget* widget, Qt::MouseButton button) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QMouseEvent event(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), button, button, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// Imitates the pointer arriving, wherever the real cursor is. The three points are the local,
// window and global positions.
void enter(QWidget* widget) {
  QEnterEvent event(QPointF(1, 1), QPointF(1, 1), widget->mapToGlobal(QPointF(1, 1)));
  QApplication::sendEvent(widget, &event);
}

// A stand-in program folder with an optional generated assets/qrcode.png.
class ProgramDir {
 public:
  // Only the assets folder is made, so the image is missing until a test writes it. QTemporaryDir
  // removes the tree when this object is destroyed.
  ProgramDir() { QDir(dir_.path()).mkpath(QStringLiteral("assets")); }
  QString path() const { return dir_.path(); }
  QString qr_file() const { return dir_.filePath(QStringLiteral("assets/qrcode.png")); }
  void write_image(int w, int h) const {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::black);
    // A failed ASSERT returns from this helper only, which is why it must return void; the calling
    // test is marked failed but carries on.
    ASSERT_TRUE(image.save(qr_file(), "PNG"));
  }

 private:
  QTemporaryDir dir_;
};

TEST(ContactFooter, AddressesAreFormedFromTheWebHost) {
  EXPECT_EQ(OFFICIAL_WEBSITE_URL, QStringLiteral("https://www.") + host() + QStringLiteral("/"));
  EXPECT_EQ(OFFICIAL_TUTORIAL_URL,
            QStringLiteral("https://") + host() + QStringLiteral("/media/velkoaidownloader/usage-tutorial-20260726.mp4"));
}

TEST(ContactFooter, BuildsTheCreditAndContactLabels) {
  ProgramDir program;
  ContactFooterLabel footer(nullptr, program.path());
  EXPECT_EQ(footer.objectName(), QStringLiteral("footerCredit"));
  EXPECT_EQ(footer.accessibleName(), QStringLiteral("by：www.") + host() + QStringLiteral("，联系我们：Tessaro_bim"));
  EXPECT_EQ(footer.text(), QStringLiteral("by：www.") + host() + QStringLiteral("    联系我们：Tessaro_bim"));
  // The cast gives null for any other kind of layout, so the assertion must come before the layout
  // is used.
  auto* layout = qobject_cast<QHBoxLayout*>(footer.layout());
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(layout->spacing(), 16);
  ASSERT_EQ(layout->count(), 2);
  EXPECT_EQ(layout->itemAt(0)->widget(), footer.website_group);
  EXPECT_EQ(layout->itemAt(1)->widget(), footer.contact_label);
  EXPECT_EQ(footer.website_group->layout()->spacing(), 0);

  EXPECT_EQ(footer.by_label->text(), QStringLiteral("by："));
  EXPECT_EQ(footer.by_label->objectName(), QStringLiteral("footerBy"));
  EXPECT_EQ(footer.website_label->text(), QStringLiteral("www.") + host());
  EXPECT_EQ(footer.website_label->objectName(), QStringLiteral("footerWebsite"));
  EXPECT_EQ(footer.website_label->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(footer.website_label->accessibleName(), QStringLiteral("打开 Velko 官方网站"));

  auto* contact = footer.contact_label;
  EXPECT_EQ(contact->text(), QStringLiteral("联系我们：Tessaro_bim"));
  EXPECT_EQ(contact->objectName(), QStringLiteral("footerContact"));
  EXPECT_EQ(contact->textFormat(), Qt::PlainText);
  EXPECT_EQ(contact->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(contact->accessibleName(), QStringLiteral("联系我们：Tessaro_bim"));
  // The casts give all the list elements one pointer type, without which the loop's initializer
  // list could not be deduced.
  for (QWidget* w : {static_cast<QWidget*>(&footer), footer.website_group, static_cast<QWidget*>(footer.by_label),
                     static_cast<QWidget*>(footer.website_label), static_cast<QWidget*>(contact)}) {
    EXPECT_TRUE(w->toolTip().isEmpty());
  }

  // No image was written to this folder, yet the popup must exist and stay hidden.
  QLabel* popup = footer.qr_popup();
  ASSERT_NE(popup, nullptr);
  // A footer without a parent is its own window, so the popup belongs to the footer here. In the
  // placement tests it belongs to the surrounding window.
  EXPECT_EQ(popup->parentWidget(), &footer);
  EXPECT_EQ(popup->objectName(), QStringLiteral("contactQrPopup"));
  EXPECT_TRUE(popup->windowFlags().testFlag(Qt::ToolTip));
  EXPECT_TRUE(popup->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(popup->accessibleName(), QStringLiteral("Tessaro_bim 微信二维码"));
  EXPECT_EQ(popup->styleSheet(),
            QStringLiteral("QLabel {background: white;border: 2px solid #E2E8F0;border-radius: 8px;padding: 8px;}"));
  EXPECT_TRUE(popup->isHidden());
}

TEST(ContactFooter, OnlyALeftPressOnTheHostOrTheTutorialRequestsItsAddress) {
  ProgramDir program;
  ContactFooterLabel footer(nullptr, program.path());
  TutorialLinkLabel tutorial;
  QStringList websites;
  QStringList tutorials;
  QObject::connect(&footer, &ContactFooterLabel::website_requested, [&](const QString& u) { websites << u; });
  QObject::connect(&tutorial, &TutorialLinkLabel::tutorial_requested, [&](const QString& u) { tutorials << u; });

  // Wrong buttons on the links come first, then the left button on the neighbouring labels. Both
  // lists must still be empty before a valid press is tried.
  for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
    press(footer.website_label, button);
    press(&tutorial, button);
  }
  press(footer.by_label, Qt::LeftButton);
  press(footer.contact_label, Qt::LeftButton);
  EXPECT_TRUE(websites.isEmpty());
  EXPECT_TRUE(tutorials.isEmpty());

  press(footer.website_label, Qt::LeftButton);
  press(&tutorial, Qt::LeftButton);
  // Comparing the whole list also proves that one press emits exactly one request.
  EXPECT_EQ(websites, QStringList{OFFICIAL_WEBSITE_URL});
  EXPECT_EQ(tutorials, QStringList{OFFICIAL_TUTORIAL_URL});

  EXPECT_EQ(tutorial.text(), QStringLiteral("使用教程"));
  EXPECT_EQ(tutorial.objectName(), QStringLiteral("footerTutorial"));
  EXPECT_EQ(tutorial.textFormat(), Qt::PlainText);
  EXPECT_EQ(tutorial.alignment(), Qt::AlignCenter);
  EXPECT_EQ(tutorial.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(tutorial.accessibleName(), QStringLiteral("打开 VelkoAiDownloader 官网使用视频教程"));
  EXPECT_TRUE(tutorial.toolTip().isEmpty());
}

TEST(ContactFooter, QrImageIsFittedInto160Pixels) {
  struct Case {
    int w, h;
    QSize shown;
  };
  // The longer side becomes 160 and the ratio is kept: 320x160 is halved to 160x80, 80x80 is
  // doubled to 160x160, and 100x400 is scaled by 0.4 to 40x160.
  for (const Case& c : {Case{320, 160, {160, 80}}, Case{80, 80, {160, 160}}, Case{100, 400, {40, 160}}}) {
    ProgramDir program;
    program.write_image(c.w, c.h);
    ContactFooterLabel footer(nullptr, program.path());
    EXPECT_TRUE(footer.qr_available());
    EXPECT_TRUE(footer.contact_label->qr_available());
    EXPECT_EQ(footer.qr_popup()->pixmap().size(), c.shown);
  }
}

TEST(ContactFooter, WithoutAUsableImageNoPopupShows) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*prepare)(const ProgramDir&);
  };
  // The last two cases have something at the image path, so checking that the path exists is not
  // enough; the content must load as an image.
  const Case cases[] = {
      {"missing", [](const ProgramDir&) {}},
      {"not an image",
       [](const ProgramDir& p) {
         QFile f(p.qr_file());
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write("not a png");
       }},
      {"a folder", [](const ProgramDir& p) { QDir().mkpath(p.qr_file()); }},
  };
  for (const Case& c : cases) {
    ProgramDir program;
    c.prepare(program);
    ContactFooterLabel footer(nullptr, program.path());
    // The footer is shown so that a hidden popup is due to the unusable image and not to a hidden
    // footer.
    footer.show();
    EXPECT_FALSE(footer.qr_available()) << c.name;
    EXPECT_FALSE(footer.contact_label->qr_available()) << c.name;
    enter(footer.contact_label);
    EXPECT_TRUE(footer.qr_popup()->isHidden()) << c.name;
    EXPECT_EQ(footer.contact_label->text(), QStringLiteral("联系我们：Tessaro_bim"));
  }
}

TEST(ContactFooter, QrPathIsInTheProgramFolderWithLinksResolved) {
  ProgramDir program;
  ProgramDir elsewhere;
  elsewhere.write_image(40, 40);
  // The program folder holds only a link, so the expected path is the target's in the other
  // folder. Its canonical form is used because the temporary folder may itself be reached through
  // a link.
  ASSERT_TRUE(QFile::link(elsewhere.qr_file(), program.qr_file()));
  EXPECT_EQ(detail::contact_qr_path(program.path()), QFileInfo(elsewhere.qr_file()).canonicalFilePath());
  ContactFooterLabel footer(nullptr, program.path());
  EXPECT_TRUE(footer.qr_available());

  // The default is the executable's folder, never the working directory.
  EXPECT_EQ(QFileInfo(detail::contact_qr_path()).absolutePath(),
            QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/assets")).absoluteFilePath());
}

// The build tree keeps the image beside the program; an installed tree keeps it in
// PREFIX/share/velkoaidownloader while the program runs from PREFIX/bin.
TEST(ContactFooter, QrImageIsFoundBesideTheProgramOrInTheInstalledDataFolder) {
  struct Case {
    const char* name;
    bool beside;
    bool installed;
    const char* expected;  // relative to the tree's root
  };
  // With no image in either place the path still falls back to the one beside the program, and the
  // footer then reports that no image is available.
  const Case cases[] = {
      {"build tree", true, false, "bin/assets/qrcode.png"},
      {"installed", false, true, "share/velkoaidownloader/assets/qrcode.png"},
      {"both: beside wins", true, true, "bin/assets/qrcode.png"},
      {"none", false, false, "bin/assets/qrcode.png"},
  };
  for (const Case& c : cases) {
    // Each case gets a new tree, so an image written for an earlier case cannot satisfy a later
    // one.
    QTemporaryDir root;
    const QDir tree(root.path());
    ASSERT_TRUE(tree.mkpath(QStringLiteral("bin")));
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(Qt::black);
    // Pairs each flag with its folder, so a folder is created only when its case wants an image
    // there.
    for (const auto& [wanted, folder] : {std::pair{c.beside, "bin/assets"}, std::pair{c.installed, "share/velkoaidownloader/assets"}}) {
      if (!wanted) continue;
      ASSERT_TRUE(tree.mkpath(QString::fromLatin1(folder)));
      ASSERT_TRUE(image.save(tree.filePath(QString::fromLatin1(folder) + QStringLiteral("/qrcode.png")), "PNG"));
    }
    const QString bin = tree.filePath(QStringLiteral("bin"));
    EXPECT_EQ(detail::contact_qr_path(bin), QFileInfo(tree.filePath(QString::fromLatin1(c.expected))).absoluteFilePath())
        << c.name;
    ContactFooterLabel footer(nullptr, bin);
    EXPECT_EQ(footer.qr_available(), c.beside || c.installed) << c.name;
  }
}

// Gives each placement test a shown, frameless window holding a footer with a usable image. The
// window owns the footer as its Qt parent, so the raw footer pointer must not be used after the
// window is gone.
class QrPlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    program.write_image(160, 160);
    window = std::make_unique<QWidget>();
    window->setWindowFlag(Qt::FramelessWindowHint);
    footer = new ContactFooterLabel(window.get(), program.path());
    // The window has no layout, so the footer is sized to its contents by hand and the window is
    // then fitted to it.
    footer->adjustSize();
    window->resize(footer->size());
    window->show();
    area = QGuiApplication::primaryScreen()->availableGeometry();
  }
  // Places the window so that the contact label's top-left lands at the given global point.
  void place_label_at(QPoint global) {
    // The platform may add a frame around the window; correct by what actually landed.
    window->move(global);
    QCoreApplication::processEvents();
    // Adds the remaining error to the window position. If the first move left the label 200 pixels
    // too far right and 3 too low, the window moves back by (200, 3), which covers both a frame
    // and the label's offset inside the footer.
    window->move(window->pos() + global - footer->contact_label->mapToGlobal(QPoint(0, 0)));
    // The move must be processed before positions are read, since the window system may apply it
    // later.
    QCoreApplication::processEvents();
  }
  QPoint label_pos() const { return footer->contact_label->mapToGlobal(QPoint(0, 0)); }
  // Where the popup goes before it is kept inside the available area.
  QPoint unclamped(QLabel* popup) const {
    const int dx = footer->contact_label->width() - popup->width();
    // Rounds half the difference down, where plain integer division would round toward zero: 25
    // gives 12, but -25 gives -13 instead of -12. The popup is usually the wider one, so the
    // negative branch matters.
    const int floor_half = dx >= 0 ? dx / 2 : -((-dx + 1) / 2);
    return label_pos() + QPoint(floor_half, -popup->height() - 8);
  }

  // Declared before the window and so destroyed after it, which keeps the folder in place for the
  // footer's whole life.
  ProgramDir program;
  std::unique_ptr<QWidget> window;
  ContactFooterLabel* footer = nullptr;
  QRect area;
};

TEST_F(QrPlacement, PopupIsCentredEightPixelsAboveTheLabel) {
  auto* label = footer->contact_label;
  // Far enough from the left and top edges that the popup is not pushed back inside, so its plain
  // position can be checked.
  place_label_at(area.topLeft() + QPoint(300, 400));
  enter(label);
  QLabel* popup = footer->qr_popup();
  ASSERT_TRUE(popup->isVisible());
  EXPECT_EQ(popup->parentWidget(), window.get());
  // Confirms that the window really landed where asked; otherwise the position checks would mean
  // little.
  EXPECT_EQ(label_pos(), area.topLeft() + QPoint(300, 400));
  EXPECT_EQ(popup->pos(), unclamped(popup));
  // QRect's bottom is the last row inside it. With the label at y 400 the popup ends on row 391,
  // leaving rows 392 to 399 as the gap of eight.
  EXPECT_EQ(popup->geometry().bottom(), label_pos().y() - 8 - 1);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(label, &leave);
  EXPECT_FALSE(popup->isVisible());
}

TEST_F(QrPlacement, PopupIsKeptInsideTheAvailableArea) {
  auto* label = footer->contact_label;
  QLabel* popup = footer->qr_popup();
  // A centred popup overhangs a label at the screen edge only if it is wider than the label, so
  // the side checks depend on this.
  ASSERT_GT(popup->width(), label->width());

  place_label_at(QPoint(area.left(), area.top() + 400));
  // Proves that the centred position would cross the edge; without this the next check could pass
  // with no correction made.
  ASSERT_LT(unclamped(popup).x(), area.left());
  footer->contact_label->show_qr();
  EXPECT_EQ(popup->x(), area.left());

  // right() is the last column inside the area, so the added 1 makes the label end exactly on that
  // column.
  place_label_at(QPoint(area.right() + 1 - label->width(), area.top() + 400));
  ASSERT_GT(unclamped(popup).x() + popup->width() - 1, area.right());
  footer->contact_label->show_qr();
  EXPECT_EQ(popup->geometry().right(), area.right());

  // Only 20 pixels remain above the label, less than the image's height alone. The popup must stop
  // at the top edge, over the label, with its horizontal position unchanged.
  place_label_at(area.topLeft() + QPoint(300, 20));
  ASSERT_LT(unclamped(popup).y(), area.top());
  footer->contact_label->show_qr();
  EXPECT_EQ(popup->y(), area.top());
  EXPECT_EQ(popup->x(), unclamped(popup).x());
}

TEST_F(QrPlacement, HidingTheFooterOrDestroyingTheLabelHidesThePopup) {
  place_label_at(area.topLeft() + QPoint(300, 400));
  footer->contact_label->show_qr();
  // QPointer turns null when its object is deleted, so the test can tell a hidden popup from a
  // destroyed one.
  QPointer<QLabel> popup = footer->qr_popup();
  ASSERT_TRUE(popup->isVisible());
  // The popup is a child of the window, not of the footer, so Qt does not hide it along with the
  // footer; the footer has to see to that.
  footer->hide();
  EXPECT_FALSE(popup->isVisible());

  footer->show();
  footer->contact_label->show_qr();
  ASSERT_TRUE(popup->isVisible());
  // Deleting a child also removes it from its parent, so the window will not delete it again. The
  // footer member dangles from here on and must not be used.
  delete footer;
  ASSERT_FALSE(popup.isNull());  // owned by the window, which outlives the label
  EXPECT_FALSE(popup->isVisible());
}

}  // namespace
}  // namespace velko::ui
