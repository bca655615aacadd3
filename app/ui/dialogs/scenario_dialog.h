#pragma once

// Picker of the demo mode's preview scenarios; announces the chosen key and closes.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <array>
#include <string_view>

class QListWidget;

namespace velko::ui {

struct ScenarioEntry {
  std::u16string_view label;
  std::string_view key;  // a scenario name of the demo account service
};

class ScenarioDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr std::array<ScenarioEntry, 4> SCENARIOS{{
      {u"订阅用户", "subscriber"},
      {u"未登录", "signed_out"},
      {u"订阅日额度已用完", "subscriber_exhausted"},
      {u"云端异常", "cloud_error"},
  }};

  explicit ScenarioDialog(QWidget* parent = nullptr);

  // The labels shown, in row order.
  QStringList scenario_names() const;

  QListWidget* list_widget = nullptr;

 signals:
  void scenario_selected(const QString& key);

 private:
  void _apply();
};

}  // namespace velko::ui
