/*
 * Shows three counters side by side, each in a card made of a badge, a number, a title and a
 * detail line. QuotaCards creates the cards with fixed captions, and afterwards set_metrics
 * rewrites just their numbers. Nothing is fetched or stored here beyond the label texts.
 */
#include "app/ui/widgets/quota_cards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace velko::ui {

// The icon is ordinary text drawn in a fixed square, so it should stay at one or two characters.
// The three text labels are kept as members so the owner can change them later.
MetricCard::MetricCard(const QString& icon, const QString& title, const QString& detail, QWidget* parent)
    : QFrame(parent) {
  setProperty("card", true);
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(16, 13, 16, 13);
  root->setSpacing(12);

  auto* icon_label = new QLabel(icon, this);
  icon_label->setFixedSize(38, 38);
  icon_label->setAlignment(Qt::AlignCenter);
  icon_label->setStyleSheet(
      QStringLiteral("background:#EEF2FF;color:#4F46E5;border-radius:10px;font-size:17px;font-weight:800;"));
  root->addWidget(icon_label, 0);

  auto* text = new QVBoxLayout;
  text->setSpacing(1);
  // Stands until the first set_metrics call, so a fresh card reads as zero rather than blank.
  value_label = new QLabel(QStringLiteral("0"), this);
  value_label->setProperty("role", QStringLiteral("metricValue"));
  title_label = new QLabel(title, this);
  title_label->setStyleSheet(QStringLiteral("font-weight:600;"));
  detail_label = new QLabel(detail, this);
  detail_label->setProperty("role", QStringLiteral("subtle"));
  text->addWidget(value_label);
  text->addWidget(title_label);
  text->addWidget(detail_label);
  root->addLayout(text, 1);
}

QuotaCards::QuotaCards(QWidget* parent) : QFrame(parent) {
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(12);
  remaining_card = new MetricCard(QStringLiteral("AI"), QStringLiteral("今日 AI 分析剩余"),
                                  QStringLiteral("北京时间每日重置"), this);
  processed_card = new MetricCard(QStringLiteral("\u2713"), QStringLiteral("今日已处理素材"),
                                  QStringLiteral("成功完成的智能分析"), this);
  active_card = new MetricCard(QStringLiteral("\u2193"), QStringLiteral("本地下载任务"),
                               QStringLiteral("仅保存在当前设备"), this);
  // Equal stretch factors share out the spare width evenly.
  root->addWidget(remaining_card, 1);
  root->addWidget(processed_card, 1);
  root->addWidget(active_card, 1);
}

// Negative values are shown as zero: (-1, 5, 0) gives "0", "5" and "0". The explicit qint64 on
// std::max is needed because the literal 0 is an int and the two argument types would otherwise
// not match.
void QuotaCards::set_metrics(qint64 remaining, qint64 processed, qint64 active) {
  // QString::number, not the locale: the default zh_CN locale would group the digits.
  remaining_card->value_label->setText(QString::number(std::max<qint64>(0, remaining)));
  processed_card->value_label->setText(QString::number(std::max<qint64>(0, processed)));
  active_card->value_label->setText(QString::number(std::max<qint64>(0, active)));
}

}  // namespace velko::ui
