#pragma once

#include <QFrame>
#include <QString>

class QLabel;

namespace velko::ui {

// One summary card: a glyph badge beside a value, a title and a muted detail line.
class MetricCard : public QFrame {
 public:
  MetricCard(const QString& icon, const QString& title, const QString& detail, QWidget* parent = nullptr);

  QLabel* value_label = nullptr;
  QLabel* title_label = nullptr;
  QLabel* detail_label = nullptr;
};

// Today's remaining analyses, processed materials and local download tasks.
class QuotaCards : public QFrame {
 public:
  explicit QuotaCards(QWidget* parent = nullptr);

  void set_metrics(qint64 remaining, qint64 processed, qint64 active);

  MetricCard* remaining_card = nullptr;
  MetricCard* processed_card = nullptr;
  MetricCard* active_card = nullptr;
};

}  // namespace velko::ui
