#include "app/ui/icons.h"

#include <QImage>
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

}  // namespace
}  // namespace velko::ui
