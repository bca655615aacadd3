#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>

#include <optional>

#include "app/models/account_state.h"

class QPushButton;
class QResizeEvent;

namespace velko::ui {

class LegalLinkBar;

// A plain-text label that shows its full text shortened in the middle to its own width.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void set_full_text(const QString& text);
  QString full_text() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _elide();

  QString _full_text;
};

// The strip across the top of the window: brand, legal links, the account cluster and the
// account buttons. Clicks only become requests; the window acts on them.
class AccountHeader : public QFrame {
  Q_OBJECT

 public:
  // Below this width the account buttons give way; below MEDIUM_WIDTH the user centre does.
  static constexpr int COMPACT_WIDTH = 1180;
  static constexpr int MEDIUM_WIDTH = 1280;

  explicit AccountHeader(QWidget* parent = nullptr);

  void set_account(const models::AccountState& account);
  void set_preview_available(bool available);
  QString visible_text() const;

  LegalLinkBar* legal_link_bar = nullptr;
  QLabel* mark = nullptr;
  QLabel* brand = nullptr;
  QLabel* brand_ai = nullptr;
  QLabel* brand_tail = nullptr;
  QLabel* subtitle = nullptr;
  QFrame* account_cluster = nullptr;
  QPushButton* identity_frame = nullptr;
  QLabel* account_avatar = nullptr;
  ElidedLabel* account_email_label = nullptr;
  QFrame* account_status_row = nullptr;
  QLabel* account_status_dot = nullptr;
  QLabel* account_expiry = nullptr;
  QFrame* account_divider = nullptr;
  QFrame* quota_frame = nullptr;
  QLabel* quota_caption = nullptr;
  QLabel* quota_remaining_label = nullptr;
  QLabel* quota_total_label = nullptr;
  QFrame* permanent_quota_divider = nullptr;
  QFrame* permanent_quota_frame = nullptr;
  QLabel* permanent_quota_caption = nullptr;
  ElidedLabel* permanent_quota_value = nullptr;
  QPushButton* subscription_button = nullptr;
  QPushButton* account_button = nullptr;
  QPushButton* logout_button = nullptr;
  QPushButton* preview_button = nullptr;
  // Kept current but never placed or shown.
  QFrame* service_frame = nullptr;
  QLabel* service_icon = nullptr;
  QLabel* service_label = nullptr;
  QLabel* account_label = nullptr;
  QLabel* badge_label = nullptr;

 signals:
  void account_requested();
  void subscription_requested();
  void logout_requested();
  void scenario_requested();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _build();
  void _update_responsive_visibility();

  bool _signed_in = false;
  bool _preview_available = true;
  // The state set_account showed last.
  std::optional<models::AccountState> _shown;
};

}  // namespace velko::ui
