/*
 * Sends a tooltip event to a shown label and checks that QToolTip gets the markup escaped, while
 * the toolTip() property of the label stays raw.
 */
#include "app/ui/widget_support.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

namespace velko::ui {
namespace {

TEST(PlainToolTip, MarkupInATooltipIsShownLiterally) {
  QLabel label(QStringLiteral("x"));
  label.resize(100, 30);
  label.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
  label.setToolTip(QStringLiteral("<b>粗</b> & <img src=\"file:///x\">"));
  show_tooltip_as_plain_text(&label);
  // Built by hand, so the test needs neither a real pointer nor the usual hover delay.
  QHelpEvent event(QEvent::ToolTip, QPoint(5, 5), label.mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(&label, &event);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("&lt;b&gt;粗&lt;/b&gt; &amp; &lt;img")));
  EXPECT_EQ(label.toolTip(), QStringLiteral("<b>粗</b> & <img src=\"file:///x\">"));
  QToolTip::hideText();
}

}  // namespace
}  // namespace velko::ui
