#pragma once

#include <QFrame>
#include <QSet>
#include <QString>

#include <array>

class QLabel;

namespace velko::ui {

struct LegalLink {
  QString label;
  QString url;
};

// The invite and legal pages of the service, in display order; all built from the one web host.
extern const std::array<LegalLink, 4> LEGAL_LINKS;
// Exactly the URLs of LEGAL_LINKS.
extern const QSet<QString> ALLOWED_LEGAL_URLS;

// True only for one of the four known URLs, character for character.
bool is_allowed_legal_url(const QString& url);

// One line of styled anchors; an activated link is only requested, never opened here.
class LegalLinkBar : public QFrame {
  Q_OBJECT

 public:
  explicit LegalLinkBar(QWidget* parent = nullptr);

  QLabel* link_label = nullptr;

 signals:
  void link_requested(const QString& url);

 private:
  void _request_link(const QString& url);
};

}  // namespace velko::ui
