/*
 * Builds a small fixed-size picker whose rows come from the SCENARIOS table: each row shows an
 * entry's label and carries its key under Qt::UserRole. Pressing the button emits the current
 * row's key and then accepts the dialog, so a directly connected receiver runs before the dialog
 * closes.
 */
#include "app/ui/dialogs/scenario_dialog.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace velko::ui {

ScenarioDialog::ScenarioDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("原型状态预览"));
  setFixedSize(380, 380);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 22, 24, 22);

  auto* title = new QLabel(QStringLiteral("切换界面预览状态"), this);
  title->setProperty("role", QStringLiteral("sectionTitle"));
  auto* hint = new QLabel(QStringLiteral("仅用于 GUI 评审，不会修改服务器数据。"), this);
  hint->setProperty("role", QStringLiteral("muted"));
  layout->addWidget(title);
  layout->addWidget(hint);

  list_widget = new QListWidget(this);
  for (const auto& entry : SCENARIOS) {
    // String views promise no terminating null, so the lengths are passed along.
    list_widget->addItem(QString::fromUtf16(entry.label.data(), static_cast<qsizetype>(entry.label.size())));
    list_widget->item(list_widget->count() - 1)
        ->setData(Qt::UserRole, QString::fromLatin1(entry.key.data(), static_cast<qsizetype>(entry.key.size())));
  }
  // With a row current from the start, pressing the button straight away already has a key to
  // send.
  list_widget->setCurrentRow(0);
  layout->addWidget(list_widget);

  auto* apply = new QPushButton(QStringLiteral("应用预览状态"), this);
  apply->setProperty("variant", QStringLiteral("primary"));
  connect(apply, &QPushButton::clicked, this, [this] { _apply(); });
  layout->addWidget(apply);
}

QStringList ScenarioDialog::scenario_names() const {
  QStringList names;
  for (int row = 0; row < list_widget->count(); ++row) names.append(list_widget->item(row)->text());
  return names;
}

void ScenarioDialog::_apply() {
  // A throwing receiver must not unwind through Qt's event loop; the dialog still closes.
  try {
    // Without a current row nothing is emitted, yet the dialog is still accepted.
    if (QListWidgetItem* item = list_widget->currentItem()) {
      emit scenario_selected(item->data(Qt::UserRole).toString());
    }
  } catch (...) {
  }
  accept();
}

}  // namespace velko::ui
