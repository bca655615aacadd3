/*
 * Checks the row of three metric cards: its layout and fixed texts when built, and the numbers
 * shown after set_metrics(). The expected strings fix the style and captions exactly, so a change
 * of design has to be made here too. The number test swaps the process-wide default locale and
 * puts it back at the end.
 */
#include "app/ui/widgets/quota_cards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <gtest/gtest.h>

namespace velko::ui {
namespace {

// The order is that of the cards from left to right, and of Case::shown below.
QStringList values(const QuotaCards& cards) {
  return {cards.remaining_card->value_label->text(), cards.processed_card->value_label->text(),
          cards.active_card->value_label->text()};
}

TEST(QuotaCards, BuildsThreeEqualCards) {
  QuotaCards cards;
  auto* root = qobject_cast<QHBoxLayout*>(cards.layout());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(root->spacing(), 12);
  ASSERT_EQ(root->count(), 3);
  EXPECT_TRUE(cards.objectName().isEmpty());

  struct Expected {
    MetricCard* card;
    QString glyph, title, detail;
  };
  const Expected expected[] = {
      {cards.remaining_card, QStringLiteral("AI"), QStringLiteral("今日 AI 分析剩余"), QStringLiteral("北京时间每日重置")},
      {cards.processed_card, QStringLiteral("\u2713"), QStringLiteral("今日已处理素材"), QStringLiteral("成功完成的智能分析")},
      {cards.active_card, QStringLiteral("\u2193"), QStringLiteral("本地下载任务"), QStringLiteral("仅保存在当前设备")},
  };
  for (int i = 0; i < 3; ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(root->itemAt(i)->widget(), e.card);
    // Equal stretch factors share the spare width evenly among the cards.
    EXPECT_EQ(root->stretch(i), 1);
    // Read as text, so a property stored as the boolean true passes as well: QVariant turns it
    // into "true".
    EXPECT_EQ(e.card->property("card").toString(), QStringLiteral("true"));
    auto* card_root = qobject_cast<QHBoxLayout*>(e.card->layout());
    ASSERT_NE(card_root, nullptr);
    EXPECT_EQ(card_root->contentsMargins(), QMargins(16, 13, 16, 13));
    EXPECT_EQ(card_root->spacing(), 12);
    auto* glyph = qobject_cast<QLabel*>(card_root->itemAt(0)->widget());
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->text(), e.glyph);
    // Equal minimum and maximum sizes pin the glyph to a square of 38 by 38.
    EXPECT_EQ(glyph->minimumSize(), QSize(38, 38));
    EXPECT_EQ(glyph->maximumSize(), QSize(38, 38));
    EXPECT_EQ(glyph->alignment(), Qt::AlignCenter);
    EXPECT_EQ(glyph->styleSheet(),
              QStringLiteral("background:#EEF2FF;color:#4F46E5;border-radius:10px;font-size:17px;font-weight:800;"));
    EXPECT_EQ(e.card->value_label->text(), QStringLiteral("0"));
    EXPECT_EQ(e.card->value_label->property("role").toString(), QStringLiteral("metricValue"));
    EXPECT_EQ(e.card->title_label->text(), e.title);
    EXPECT_EQ(e.card->title_label->styleSheet(), QStringLiteral("font-weight:600;"));
    EXPECT_EQ(e.card->detail_label->text(), e.detail);
    EXPECT_EQ(e.card->detail_label->property("role").toString(), QStringLiteral("subtle"));
  }
}

TEST(QuotaCards, ShowsTheValuesClampedAtZeroAndUngrouped) {
  // A default-constructed QLocale takes the current default, which makes this the value to
  // restore.
  const QLocale previous;
  // This locale groups thousands, so locale-aware formatting would show 12,345 where 12345 is
  // expected.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  QuotaCards cards;
  struct Case {
    qint64 remaining, processed, active;
    QStringList shown;
  };
  // Negative input is shown as 0: remaining -5 and active -1 both read "0".
  const Case cases[] = {
      {88, 3, 1, {"88", "3", "1"}},
      {-5, 0, -1, {"0", "0", "0"}},
      {12345, 1234567, 0, {"12345", "1234567", "0"}},
  };
  for (const Case& c : cases) {
    cards.set_metrics(c.remaining, c.processed, c.active);
    EXPECT_EQ(values(cards), c.shown);
  }
  EXPECT_EQ(cards.remaining_card->title_label->text(), QStringLiteral("今日 AI 分析剩余"));
  EXPECT_EQ(cards.remaining_card->detail_label->text(), QStringLiteral("北京时间每日重置"));
  // A failed EXPECT does not leave the function, so this line is still reached after one.
  QLocale::setDefault(previous);
}

}  // namespace
}  // namespace velko::ui
