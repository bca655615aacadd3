/*
 * Pins the theme at four levels: the named colour table, the palette built for Qt, the text of the
 * composed stylesheet, and the colours and fonts that real widgets end up with. The first three
 * are read directly, while the widget tests put the sheet on a root widget and polish children
 * under it. Expected values are written out as literals, so a change of theme has to change them
 * here too.
 */
#include "app/theme/theme.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStyle>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace velko::ui {
namespace {

TEST(Colors, EighteenUpperCaseHexColoursInTableOrder) {
  const auto& entries = COLORS.entries();
  ASSERT_EQ(entries.size(), 18u);
  EXPECT_EQ(entries.front().key, "background");
  EXPECT_EQ(entries.back().key, "error_soft");
  const QRegularExpression hex(QStringLiteral("^#[0-9A-F]{6}$"));
  for (const auto& e : entries) {
    EXPECT_TRUE(hex.match(COLORS[e.key]).hasMatch()) << e.key;
  }
  EXPECT_EQ(COLORS["brand"], QStringLiteral("#4F46E5"));
  EXPECT_EQ(COLORS["warning_soft"], QStringLiteral("#FFFBEB"));
  // Keys are case-sensitive, and an unknown one throws instead of giving a default colour.
  EXPECT_THROW(COLORS["Brand"], std::out_of_range);
}

TEST(Palette, NineRolesInEveryGroupAndNothingElse) {
  const QPalette p = application_palette();
  const std::pair<QPalette::ColorRole, const char*> set_roles[] = {
      {QPalette::Window, "#F8FAFC"},     {QPalette::WindowText, "#0F172A"},
      {QPalette::Base, "#FFFFFF"},       {QPalette::AlternateBase, "#F1F5F9"},
      {QPalette::Text, "#0F172A"},       {QPalette::Button, "#FFFFFF"},
      {QPalette::ButtonText, "#0F172A"}, {QPalette::Highlight, "#4F46E5"},
      {QPalette::HighlightedText, "#FFFFFF"},
  };
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (const auto& [role, color] : set_roles) {
      // color() also returns a value for a role that was not set, so this check is what proves the
      // palette sets it.
      EXPECT_TRUE(p.isBrushSet(group, role)) << role;
      EXPECT_EQ(p.color(group, role), QColor(color)) << role;
    }
    for (auto role : {QPalette::Light, QPalette::Mid, QPalette::Dark, QPalette::Shadow,
                      QPalette::BrightText, QPalette::ToolTipBase, QPalette::Link,
                      QPalette::PlaceholderText}) {
      EXPECT_FALSE(p.isBrushSet(group, role)) << role;
    }
  }
}

TEST(Stylesheet, ComposedTextHoldsOnlyFilledColours) {
  const QString& sheet = APP_STYLESHEET;
  // Counts closing braces at line ends, so adding or removing a rule written that way changes the
  // number.
  EXPECT_EQ(sheet.count(QStringLiteral("}\n")), 130);
  EXPECT_FALSE(sheet.contains(u'`'));
  for (const auto& e : COLORS.entries()) {
    // A key still in braces, such as {brand}, is a placeholder that was not filled in.
    EXPECT_FALSE(sheet.contains(QStringLiteral("{%1}").arg(QString::fromLatin1(e.key.data(), e.key.size()))));
  }
  // #FFFBEB is the table's warning_soft, so the allowed set below would let it pass; this check
  // keeps it out.
  for (const char* absent : {"#FFFBEB", "#29258F", "#F08A00"}) {
    EXPECT_FALSE(sheet.contains(QLatin1String(absent), Qt::CaseInsensitive)) << absent;
  }
  // Every colour written is either a table colour or one of the template's own literals.
  QSet<QString> allowed = {"#CBD5E1", "#E0E7FF", "#FCFCFF", "#FBFDFF", "#3730A3",
                           "#A5B4FC", "#F5F3FF", "#C7D2FE", "#2563EB"};
  for (const auto& e : COLORS.entries()) allowed.insert(COLORS[e.key]);
  QSet<QString> used;
  // Finds colours in either case, but the set compares exactly, so a lower-case #4f46e5 fails.
  auto it = QRegularExpression(QStringLiteral("#[0-9A-Fa-f]{3,8}\\b")).globalMatch(sheet);
  while (it.hasNext()) {
    const QString c = it.next().captured();
    EXPECT_TRUE(allowed.contains(c)) << c.toStdString();
    used.insert(c);
  }
  EXPECT_TRUE(sheet.startsWith(
      QStringLiteral("* {\n    font-family: \"Microsoft YaHei UI\", \"Segoe UI\", sans-serif;\n    color: #0F172A;\n}\n")));
  EXPECT_TRUE(sheet.contains(QStringLiteral("font-weight: 650;")));
  EXPECT_TRUE(sheet.contains(QStringLiteral("font-weight: 750;")));
}

// The rules as Qt applies them: a stylesheet-polished widget's palette and font.
class StyledWidgets : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::make_unique<QWidget>();
    root->setStyleSheet(APP_STYLESHEET);
  }
  template <typename W>
  W* add(const QString& object_name = {}) {
    // The root owns the widget, so tests hold a plain pointer and must not delete it.
    auto* w = new W(root.get());
    if (!object_name.isEmpty()) w->setObjectName(object_name);
    return w;
  }
  // Qt does not reapply property selectors by itself when a property changes after polishing.
  // Unpolishing and polishing again matches the rules anew, so call this after setProperty.
  static void polish(QWidget* w) {
    w->ensurePolished();
    w->style()->unpolish(w);
    w->style()->polish(w);
  }
  std::unique_ptr<QWidget> root;
};

TEST_F(StyledWidgets, RolePropertiesColourLabels) {
  auto* plain_error = add<QLabel>();
  plain_error->setProperty("role", "error");
  auto* notice = add<QLabel>(QStringLiteral("workspaceNotice"));
  // Has both the name and the role. An id selector outranks a property selector in Qt stylesheets,
  // so this label checks that the error colour still wins over the notice's own.
  auto* notice_error = add<QLabel>(QStringLiteral("workspaceNotice"));
  notice_error->setProperty("role", "error");
  for (QWidget* w : {static_cast<QWidget*>(plain_error), static_cast<QWidget*>(notice),
                     static_cast<QWidget*>(notice_error)}) {
    polish(w);
  }
  EXPECT_EQ(plain_error->palette().color(QPalette::WindowText), QColor("#DC2626"));
  EXPECT_EQ(plain_error->font().weight(), 650);
  EXPECT_EQ(notice->palette().color(QPalette::WindowText), QColor("#64748B"));
  EXPECT_EQ(notice_error->palette().color(QPalette::WindowText), QColor("#DC2626"));
  EXPECT_EQ(notice_error->font().weight(), 650);
}

TEST_F(StyledWidgets, FilterButtonFollowsActiveAndDisabledPrimaryButton) {
  auto* filter = add<QPushButton>();
  filter->setProperty("variant", "filter");
  filter->setProperty("active", false);
  polish(filter);
  EXPECT_EQ(filter->palette().color(QPalette::ButtonText), QColor("#64748B"));
  filter->setProperty("active", true);
  polish(filter);
  EXPECT_EQ(filter->palette().color(QPalette::ButtonText), QColor("#4F46E5"));
  EXPECT_EQ(filter->font().weight(), 750);

  auto* process = add<QPushButton>(QStringLiteral("processButton"));
  process->setEnabled(false);
  polish(process);
  // A disabled widget is drawn from the Disabled group, so the colours are read from there.
  EXPECT_EQ(process->palette().color(QPalette::Disabled, QPalette::ButtonText), QColor("#E2E8F0"));
  EXPECT_EQ(process->palette().color(QPalette::Disabled, QPalette::Button), QColor("#A5B4FC"));
}

}  // namespace
}  // namespace velko::ui
