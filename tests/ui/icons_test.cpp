#include "app/ui/icons.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <gtest/gtest.h>

namespace velko::ui {
namespace {

QImage image_of(const QString& name, int size, const QString& color = QStringLiteral("#11142B"),
                const QString& accent = {}) {
  return icon_pixmap(name, size, color, accent).toImage().convertToFormat(QImage::Format_ARGB32);
}

bool fully_transparent(const QImage& img) {
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qAlpha(img.pixel(x, y)) != 0) return false;
  return true;
}

QColor opaque_at(const QImage& img, int x, int y) { return QColor::fromRgba(img.pixel(x, y)); }

TEST(IconPixmap, NamesOutsideTheVocabularyPaintNothing) {
  for (const char* name : {"Brand", "", "CLOSE", "arrow"}) {
    const QImage img = image_of(QString::fromUtf8(name), 32);
    EXPECT_EQ(img.size(), QSize(32, 32)) << name;
    EXPECT_TRUE(fully_transparent(img)) << name;
  }
  for (const char* name : ICON_NAMES) {
    EXPECT_FALSE(fully_transparent(image_of(QString::fromLatin1(name), 24))) << name;
  }
}

TEST(IconPixmap, DefaultCloseIsATwentyPixelCrossInTheDefaultColour) {
  const QPixmap pm = icon_pixmap(QStringLiteral("close"));
  ASSERT_EQ(pm.size(), QSize(20, 20));
  EXPECT_EQ(pm.devicePixelRatio(), 1.0);
  const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(opaque_at(img, 10, 10), QColor("#11142B"));  // where the two strokes cross
  EXPECT_GT(qAlpha(img.pixel(5, 5)), 0);
  EXPECT_GT(qAlpha(img.pixel(14, 5)), 0);
  EXPECT_EQ(qAlpha(img.pixel(10, 3)), 0);
  EXPECT_EQ(qAlpha(img.pixel(1, 1)), 0);
  EXPECT_EQ(qAlpha(img.pixel(18, 18)), 0);
}

TEST(IconPixmap, StrokesScaleWithTheGrid) {
  // Stroke width is 1.8 grid units: 1.8 px at 24, 3.6 px at 48.
  const QImage small = image_of(QStringLiteral("pause"), 24);
  const QImage big = image_of(QStringLiteral("pause"), 48);
  auto coverage = [](const QImage& img, int y) {
    int n = 0;
    for (int x = 0; x < img.width() / 2; ++x) n += qAlpha(img.pixel(x, y));
    return n;
  };
  EXPECT_NEAR(coverage(small, 12) / 255.0, 1.8, 0.2);
  EXPECT_NEAR(coverage(big, 24) / 255.0, 3.6, 0.2);
}

TEST(IconPixmap, BrandAccentFallsBackToOrangeAndSquareKeepsColour) {
  const QString blue = QString::fromLatin1(VELKO_BLUE);
  for (const QString& accent : {QString(), QString(""), QStringLiteral("#00AA00")}) {
    const QImage img = image_of(QStringLiteral("brand"), 24, blue, accent);
    const QColor expected_accent = accent.isEmpty() ? QColor(VELKO_ORANGE) : QColor(accent);
    EXPECT_EQ(opaque_at(img, 12, 7), expected_accent);  // stem above the cross-bar
    EXPECT_EQ(opaque_at(img, 3, 14), QColor(blue));     // left side of the square
    EXPECT_GT(qAlpha(img.pixel(18, 23)), 0);            // the tail runs off the bottom edge
    EXPECT_EQ(opaque_at(img, 21, 11), expected_accent); // cross-bar reaches past the square
  }
}

TEST(IconPixmap, VideoFillsWithAccentPlayNever) {
  EXPECT_EQ(opaque_at(image_of(QStringLiteral("video"), 24, "#112233"), 12, 11), QColor("#112233"));
  EXPECT_EQ(opaque_at(image_of(QStringLiteral("video"), 24, "#112233", "#FF0000"), 12, 11), QColor("#FF0000"));
  EXPECT_EQ(opaque_at(image_of(QStringLiteral("play"), 24, "#112233", "#FF0000"), 11, 11), QColor("#112233"));
}

TEST(ApplicationIcon, BrandAtEightSizesInBrandColours) {
  const QIcon icon = application_icon();
  const QList<QSize> sizes = icon.availableSizes();
  ASSERT_EQ(sizes.size(), 8);
  int i = 0;
  for (int s : {16, 20, 24, 32, 48, 64, 128, 256}) {
    EXPECT_EQ(sizes[i++], QSize(s, s));
  }
  const QImage expected = icon_pixmap(QStringLiteral("brand"), 64, VELKO_BLUE, VELKO_ORANGE).toImage();
  EXPECT_EQ(icon.pixmap(64).toImage(), expected);
}

TEST(IconPixmap, ARatioPaintsTheSameGridOnMoreDevicePixels) {
  // A picture keeps its size in the window's pixels and gets size x ratio device pixels: at 2,
  // a 24 pixel icon is the 48 pixel painting; at 1.5 a 17 pixel one is 26 device pixels wide.
  for (const char* name : ICON_NAMES) {
    const QPixmap sharp = icon_pixmap(QString::fromLatin1(name), 24, "#112233", "#FF0000", 2.0);
    EXPECT_EQ(sharp.size(), QSize(48, 48)) << name;
    EXPECT_EQ(sharp.devicePixelRatio(), 2.0) << name;
    EXPECT_EQ(sharp.deviceIndependentSize(), QSizeF(24, 24)) << name;
    EXPECT_EQ(sharp.toImage().convertToFormat(QImage::Format_ARGB32), image_of(QString::fromLatin1(name), 48, "#112233", "#FF0000"))
        << name;
  }
  const QPixmap odd = icon_pixmap(QStringLiteral("spark"), 17, "#112233", {}, 1.5);
  EXPECT_EQ(odd.size(), QSize(26, 26));
  EXPECT_EQ(odd.devicePixelRatio(), 1.5);
  EXPECT_EQ(odd.deviceIndependentSize().toSize(), QSize(17, 17));
  // No ratio or a ratio of 1 is the plain painting.
  EXPECT_EQ(icon_pixmap(QStringLiteral("retry"), 14, "#112233", {}, 1.0).toImage(),
            icon_pixmap(QStringLiteral("retry"), 14, "#112233").toImage());
}

QImage plain_image(const QPixmap& pixmap) { return pixmap.toImage().convertToFormat(QImage::Format_ARGB32); }

TEST(PaintedIcon, AtRatioOneItIsTheIconOfTodaysPixmapInEveryModeAndBox) {
  // Smaller, equal and larger boxes than the picture; the disabled look comes from the style.
  const QIcon today(icon_pixmap(QStringLiteral("folder"), 14, "#64748B"));
  const QIcon painted = painted_icon(QStringLiteral("folder"), 14, "#64748B");
  for (int box : {10, 14, 16, 40}) {
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) {
      SCOPED_TRACE(::testing::Message() << "box " << box << " mode " << mode);
      const QPixmap pm = painted.pixmap(QSize(box, box), 1.0, mode);
      EXPECT_EQ(pm.devicePixelRatio(), 1.0);
      EXPECT_EQ(plain_image(pm), plain_image(today.pixmap(QSize(box, box), 1.0, mode)));
      EXPECT_EQ(painted.actualSize(QSize(box, box), mode), today.actualSize(QSize(box, box), mode));
    }
  }
  EXPECT_EQ(painted.availableSizes(), today.availableSizes());
  EXPECT_TRUE(painted_icon(QStringLiteral("folder"), 0, "#64748B").isNull());
}

TEST(PaintedIcon, AtAHigherRatioItFillsTheScaledBoxWithThePictureAtItsSize) {
  // QIcon takes the pixmap's ratio from how much of the scaled box it fills: a smaller picture
  // sits unscaled in the middle of the box, so it is drawn as large as at ratio 1, and sharp.
  const QIcon painted = painted_icon(QStringLiteral("details"), 14, "#64748B");
  for (qreal ratio : {1.5, 2.0, 3.0}) {
    SCOPED_TRACE(ratio);
    const QPixmap pm = painted.pixmap(QSize(16, 16), ratio);
    EXPECT_EQ(pm.devicePixelRatio(), ratio);
    EXPECT_EQ(pm.size(), QSize(16, 16) * ratio);
    QPixmap picture = icon_pixmap(QStringLiteral("details"), 14, "#64748B", {}, ratio);
    const int offset = (pm.width() - picture.width()) / 2;
    EXPECT_EQ(plain_image(pm).copy(QRect(QPoint(offset, offset), picture.size())), plain_image(picture));
    // Disabled: the style's disabled look of the same picture.
    QStyleOption option(0);
    option.palette = QGuiApplication::palette();
    QPixmap plain = pm;
    plain.setDevicePixelRatio(1.0);
    EXPECT_EQ(plain_image(painted.pixmap(QSize(16, 16), ratio, QIcon::Disabled)),
              plain_image(QApplication::style()->generatedIconPixmap(QIcon::Disabled, plain, &option)));
  }
  // A box smaller than the picture gets it scaled down, filling the box.
  const QPixmap small = painted_icon(QStringLiteral("spark"), 17, "#FFFFFF").pixmap(QSize(16, 16), 2.0);
  EXPECT_EQ(small.size(), QSize(32, 32));
  EXPECT_EQ(small.devicePixelRatio(), 2.0);
  // Painted through QIcon::paint onto a ratio-2 device: the picture's own device pixels.
  QImage canvas(QSize(32, 32), QImage::Format_ARGB32_Premultiplied);
  canvas.setDevicePixelRatio(2.0);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  painted_icon(QStringLiteral("pause"), 16, "#112233").paint(&painter, QRect(0, 0, 16, 16));
  painter.end();
  canvas.setDevicePixelRatio(1.0);
  EXPECT_EQ(canvas.convertToFormat(QImage::Format_ARGB32), image_of(QStringLiteral("pause"), 32, "#112233"));
}

TEST(ApplicationIcon, EverySizeAtRatioOneIsThePaintingAndRatioTwoHasItsOwn) {
  const QIcon icon = application_icon();
  for (int s : {16, 20, 24, 32, 48, 64, 128, 256, 512}) {
    SCOPED_TRACE(s);
    const QPixmap plain = icon.pixmap(QSize(s, s));
    EXPECT_EQ(plain.devicePixelRatio(), 1.0);
    EXPECT_EQ(plain.toImage().convertToFormat(QImage::Format_ARGB32), image_of(QStringLiteral("brand"), s, VELKO_BLUE, VELKO_ORANGE));
    // At ratio 2 the window icon of each size has twice the device pixels, painted as such.
    const QPixmap sharp = icon.pixmap(QSize(s, s), 2.0);
    EXPECT_EQ(sharp.devicePixelRatio(), 2.0);
    EXPECT_EQ(sharp.size(), QSize(2 * s, 2 * s));
    EXPECT_EQ(sharp.toImage().convertToFormat(QImage::Format_ARGB32), image_of(QStringLiteral("brand"), 2 * s, VELKO_BLUE, VELKO_ORANGE));
  }
}

}  // namespace
}  // namespace velko::ui
