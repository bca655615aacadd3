/*
 * Builds a fixed table of four labelled links on one web host, derives an allow-list from their
 * URLs, and shows them as rich-text anchors in a single label. A click or key press on an anchor
 * travels from the label's linkActivated signal to _request_link, which emits link_requested when
 * the URL is in the list and drops it otherwise. Opening the page is left to whoever is connected
 * to that signal.
 */
#include "app/ui/widgets/legal_link_bar.h"

#include "app/domain/service_host.h"
#include "app/ui/qt_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStringList>

namespace velko::ui {

namespace {

QString web_host() {
  return to_qstring(SERVICE_WEB_HOST);
}

// The path must bring its own leading slash, as nothing is put between host and path.
QString https_url(const QString& path) { return QStringLiteral("https://") + web_host() + path; }

std::array<LegalLink, 4> make_legal_links() {
  return {{
      {QStringLiteral("邀请好友获取时长奖励"), https_url(QStringLiteral("/user/invite"))},
      {QStringLiteral("《用户服务协议》"), https_url(QStringLiteral("/terms"))},
      {QStringLiteral("《免责声明》"), https_url(QStringLiteral("/disclaimer"))},
      {QStringLiteral("《隐私政策》"), https_url(QStringLiteral("/privacy"))},
  }};
}

QSet<QString> make_allowed_urls() {
  QSet<QString> urls;
  for (const LegalLink& link : LEGAL_LINKS) urls.insert(link.url);
  return urls;
}

// toHtmlEscaped leaves the single quote alone; attributes here are double-quoted anyway,
// but the markup should not depend on that.
QString html_escape(const QString& text) {
  return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#x27;"));
}

// The first link stands out in blue, heavier and one pixel larger; the others share a muted grey.
QString anchor(const LegalLink& link, bool first) {
  const QString color = first ? QStringLiteral("#2563EB") : QStringLiteral("#64748B");
  const QString weight = first ? QStringLiteral("600") : QStringLiteral("400");
  const QString size = first ? QStringLiteral("12px") : QStringLiteral("11px");
  return QStringLiteral("<a href=\"") + html_escape(link.url) + QStringLiteral("\" style=\"color:") + color +
         QStringLiteral(";text-decoration:none;font-weight:") + weight + QStringLiteral(";font-size:") + size +
         QStringLiteral(";\">") + html_escape(link.label) + QStringLiteral("</a>");
}

}  // namespace

// Defined in this order in this one file, so the allow-list always sees the finished links.
const std::array<LegalLink, 4> LEGAL_LINKS = make_legal_links();
const QSet<QString> ALLOWED_LEGAL_URLS = make_allowed_urls();

bool is_allowed_legal_url(const QString& url) { return ALLOWED_LEGAL_URLS.contains(url); }

LegalLinkBar::LegalLinkBar(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("legalLinkBar"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  QStringList anchors;
  for (std::size_t i = 0; i < LEGAL_LINKS.size(); ++i) anchors << anchor(LEGAL_LINKS[i], i == 0);

  link_label = new QLabel;
  link_label->setText(anchors.join(QStringLiteral("&nbsp;&nbsp;｜&nbsp;&nbsp;")));
  link_label->setTextFormat(Qt::RichText);
  link_label->setTextInteractionFlags(Qt::TextBrowserInteraction);
  // With external opening on, QLabel would hand the URL to the desktop itself and not emit
  // linkActivated, so the allow-list check would be bypassed.
  link_label->setOpenExternalLinks(false);
  // Gives assistive tools a plain name in place of the markup and separators.
  link_label->setAccessibleName(QStringLiteral("邀请好友、用户服务协议、免责声明和隐私政策"));
  connect(link_label, &QLabel::linkActivated, this, &LegalLinkBar::_request_link);
  layout->addWidget(link_label);
}

void LegalLinkBar::_request_link(const QString& url) {
  if (is_allowed_legal_url(url)) emit link_requested(url);
}

}  // namespace velko::ui
