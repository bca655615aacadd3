/*
 * Checks the dialog that offers a list of scenarios and reports the chosen one. A list row pairs a
 * visible label with a key stored under Qt::UserRole; the apply button emits the current row's key
 * through scenario_selected and then accepts the dialog. One test compares the keys with those of
 * MockAccountService, so the two lists have to change together.
 */
#include "app/ui/dialogs/scenario_dialog.h"

#include "app/services/mock_account_service.h"

#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace velko::ui {
namespace {

struct Picked {
  QStringList keys;
};

// The button is found by its caption, so a changed text makes this return null.
QPushButton* apply_button(ScenarioDialog& d) {
  for (auto* b : d.findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("应用预览状态")) return b;
  }
  return nullptr;
}

TEST(ScenarioDialog, ShowsTheFourLabelsWithTheFirstCurrent) {
  ScenarioDialog d;
  EXPECT_EQ(d.windowTitle(), QStringLiteral("原型状态预览"));
  EXPECT_EQ(d.minimumSize(), QSize(380, 380));
  EXPECT_EQ(d.maximumSize(), QSize(380, 380));
  EXPECT_EQ(d.scenario_names(),
            (QStringList{"订阅用户", "未登录", "订阅日额度已用完", "云端异常"}));
  EXPECT_EQ(d.list_widget->currentRow(), 0);
  EXPECT_EQ(d.list_widget->item(2)->data(Qt::UserRole).toString(), QStringLiteral("subscriber_exhausted"));
  ASSERT_NE(apply_button(d), nullptr);
  EXPECT_EQ(apply_button(d)->property("variant").toString(), QStringLiteral("primary"));
}

TEST(ScenarioDialog, KeysAreTheDemoAccountScenarios) {
  ScenarioDialog d;
  std::vector<std::string> keys;
  for (int row = 0; row < d.list_widget->count(); ++row) {
    keys.push_back(d.list_widget->item(row)->data(Qt::UserRole).toString().toStdString());
  }
  // The vectors must agree in order and number, not just in content.
  EXPECT_EQ(keys, services::MockAccountService::scenario_names());
}

TEST(ScenarioDialog, ApplyEmitsTheKeyOnceThenAccepts) {
  struct Case {
    int row;
    QStringList expected;
  };
  // Row -1 leaves the selection alone, so the preselected row 0 supplies "subscriber".
  for (const Case& c : {Case{-1, {"subscriber"}}, Case{3, {"cloud_error"}}, Case{1, {"signed_out"}}}) {
    ScenarioDialog d;
    QStringList got;
    // Set inside the handler, so true proves that the signal came while the dialog was still
    // visible.
    bool open_while_emitting = false;
    QObject::connect(&d, &ScenarioDialog::scenario_selected, [&](const QString& key) {
      got << key;
      open_while_emitting = d.isVisible();
    });
    d.show();
    if (c.row >= 0) d.list_widget->setCurrentRow(c.row);
    QTest::mouseClick(apply_button(d), Qt::LeftButton);
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(open_while_emitting);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_FALSE(d.isVisible());
  }
}

TEST(ScenarioDialog, EscapeOrNoCurrentItemEmitsNothing) {
  {
    ScenarioDialog d;
    int emitted = 0;
    QObject::connect(&d, &ScenarioDialog::scenario_selected, [&] { ++emitted; });
    d.show();
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_EQ(emitted, 0);
    EXPECT_EQ(d.result(), QDialog::Rejected);
  }
  {
    ScenarioDialog d;
    int emitted = 0;
    QObject::connect(&d, &ScenarioDialog::scenario_selected, [&] { ++emitted; });
    d.show();
    d.list_widget->setCurrentItem(nullptr);
    QTest::mouseClick(apply_button(d), Qt::LeftButton);
    EXPECT_EQ(emitted, 0);
    // Without a current item the dialog still ends as accepted. A caller cannot take Accepted as
    // proof that a key was emitted.
    EXPECT_EQ(d.result(), QDialog::Accepted);
  }
}

}  // namespace
}  // namespace velko::ui
