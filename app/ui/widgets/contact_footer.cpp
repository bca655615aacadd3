/*
 * Provides footer labels for the website, the tutorial and a contact whose QR code pops up while
 * the pointer is over it. Clicks on the two links only emit signals, with the address attached by
 * the time they leave the outer widget, so opening it is left to the receiver. The QR image is
 * located and scaled once, in the contact label's constructor; from then on enter events show the
 * popup, and leave, hide and destruction take it down.
 */
#include "app/ui/widgets/contact_footer.h"

#include "app/domain/service_host.h"
#include "app/runtime/settings.h"
#include "app/ui/qt_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>

#include <algorithm>

namespace velko::ui {

namespace {

QString web_host() {
  return to_qstring(SERVICE_WEB_HOST);
}

QString www_host() { return QStringLiteral("www.") + web_host(); }

const QString CONTACT_TEXT = QStringLiteral("联系我们：Tessaro_bim");

// Halves and rounds down, where C++ division would round toward zero: 7 gives 3 and -7 gives -(8 /
// 2) = -4. Negative values occur when the popup is wider than the label it is centred on.
int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

}  // namespace

const QString OFFICIAL_WEBSITE_URL = QStringLiteral("https://") + www_host() + QStringLiteral("/");
const QString OFFICIAL_TUTORIAL_URL =
    QStringLiteral("https://") + web_host() + QStringLiteral("/media/velkoaidownloader/usage-tutorial-20260726.mp4");

namespace detail {

QString contact_qr_path(const QString& program_dir) {
  // An empty program_dir means the running executable's directory.
  const QDir base(program_dir.isEmpty() ? QCoreApplication::applicationDirPath() : program_dir);
  const QString name = QStringLiteral("assets/qrcode.png");
  const QFileInfo beside(base.absoluteFilePath(name));
  const QFileInfo installed(
      QDir::cleanPath(base.absoluteFilePath(QString::fromLatin1(INSTALLED_DATA_FROM_BIN) + QLatin1Char('/') + name)));
  // The build tree's copy first, then the installed tree's; neither there names the first.
  const QFileInfo& info = !beside.exists() && installed.exists() ? installed : beside;
  // canonicalFilePath resolves symbolic links but returns an empty string for a file that does not
  // exist, hence the fallback to the absolute path.
  const QString resolved = info.canonicalFilePath();
  return resolved.isEmpty() ? info.absoluteFilePath() : resolved;
}

void WebsiteLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit clicked();
  QLabel::mousePressEvent(event);
}

ContactQrLabel::ContactQrLabel(QWidget* parent, const QString& program_dir) : QLabel(CONTACT_TEXT, parent) {
  setObjectName(QStringLiteral("footerContact"));
  setTextFormat(Qt::PlainText);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(CONTACT_TEXT);

  // The parent is the label's top-level ancestor at the time of construction, not the label, so
  // deleting the label does not by itself delete the popup.
  auto* popup = new QLabel(window());
  popup->setObjectName(QStringLiteral("contactQrPopup"));
  // The ToolTip flag makes the popup a window of its own despite its parent, so it can extend
  // beyond the main window's edges.
  popup->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
  popup->setAttribute(Qt::WA_TranslucentBackground, false);
  popup->setAlignment(Qt::AlignCenter);
  popup->setAccessibleName(QStringLiteral("Tessaro_bim 微信二维码"));
  popup->setStyleSheet(
      QStringLiteral("QLabel {background: white;border: 2px solid #E2E8F0;border-radius: 8px;padding: 8px;}"));
  _qr_popup = popup;

  const QString path = contact_qr_path(program_dir);
  // A missing or undecodable image is no error: the popup keeps a null pixmap, qr_available
  // returns false and show_qr does nothing, while the contact text stays usable.
  if (QFileInfo(path).isFile()) {
    const QPixmap image(path);
    if (!image.isNull()) {
      const QPixmap scaled = image.scaled(QR_SIZE, QR_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      if (!scaled.isNull()) popup->setPixmap(scaled);
    }
  }
  popup->adjustSize();
  popup->hide();
}

// A label destroyed under the pointer gets no leave event; its popup must not stay up.
ContactQrLabel::~ContactQrLabel() { hide_qr(); }

bool ContactQrLabel::qr_available() const { return _qr_popup && !_qr_popup->pixmap().isNull(); }

QLabel* ContactQrLabel::qr_popup() const { return _qr_popup; }

void ContactQrLabel::show_qr() {
  if (!qr_available()) return;
  _qr_popup->adjustSize();
  const QSize popup = _qr_popup->size();
  // Centres the popup over the label with a gap of 8 pixels. A label 100 wide and a popup 180 by
  // 180 give an offset of -40 across and -188 up.
  QPoint anchor = mapToGlobal(QPoint(floor_half(width() - popup.width()), -popup.height() - 8));
  QScreen* screen = QGuiApplication::screenAt(anchor);
  // screenAt returns null for a point on no screen, which can happen when the label sits close to
  // the top edge.
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    const QRect area = screen->availableGeometry();
    // QRect::right() is left + width - 1, hence the + 1: on an area from 0 with width 1920, a
    // popup 180 wide goes no further than 1919 - 180 + 1 = 1740.
    anchor.setX(std::min(std::max(anchor.x(), area.left()), area.right() - popup.width() + 1));
    anchor.setY(std::max(anchor.y(), area.top()));
  }
  _qr_popup->move(anchor);
  _qr_popup->show();
  _qr_popup->raise();
}

void ContactQrLabel::hide_qr() {
  if (_qr_popup) _qr_popup->hide();
}

void ContactQrLabel::enterEvent(QEnterEvent* event) {
  show_qr();
  QLabel::enterEvent(event);
}

void ContactQrLabel::leaveEvent(QEvent* event) {
  hide_qr();
  QLabel::leaveEvent(event);
}

// Covers a label hidden while the popup is up, so the popup does not outlast it on screen.
void ContactQrLabel::hideEvent(QHideEvent* event) {
  hide_qr();
  QLabel::hideEvent(event);
}

}  // namespace detail

ContactFooterLabel::ContactFooterLabel(QWidget* parent, const QString& program_dir) : QWidget(parent) {
  setObjectName(QStringLiteral("footerCredit"));
  setAccessibleName(QStringLiteral("by：") + www_host() + QStringLiteral("，") + CONTACT_TEXT);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);

  website_group = new QWidget(this);
  auto* website_layout = new QHBoxLayout(website_group);
  website_layout->setContentsMargins(0, 0, 0, 0);
  website_layout->setSpacing(0);

  by_label = new QLabel(QStringLiteral("by："), website_group);
  by_label->setObjectName(QStringLiteral("footerBy"));
  website_label = new detail::WebsiteLabel(www_host(), website_group);
  website_label->setObjectName(QStringLiteral("footerWebsite"));
  website_label->setCursor(Qt::PointingHandCursor);
  website_label->setAccessibleName(QStringLiteral("打开 Velko 官方网站"));
  website_layout->addWidget(by_label);
  website_layout->addWidget(website_label);

  contact_label = new detail::ContactQrLabel(this, program_dir);
  layout->addWidget(website_group);
  layout->addWidget(contact_label);

  // The inner label's click carries no data; the address is added here.
  connect(website_label, &detail::WebsiteLabel::clicked, this,
          [this] { emit website_requested(OFFICIAL_WEBSITE_URL); });
}

// Composes the text from the same sources as the child labels, with four spaces in place of the
// layout gap.
QString ContactFooterLabel::text() const {
  return QStringLiteral("by：") + www_host() + QStringLiteral("    ") + CONTACT_TEXT;
}

bool ContactFooterLabel::qr_available() const { return contact_label->qr_available(); }

QLabel* ContactFooterLabel::qr_popup() const { return contact_label->qr_popup(); }

TutorialLinkLabel::TutorialLinkLabel(QWidget* parent) : QLabel(QStringLiteral("使用教程"), parent) {
  setObjectName(QStringLiteral("footerTutorial"));
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(QStringLiteral("打开 VelkoAiDownloader 官网使用视频教程"));
}

// Acts on the press, not the release, and ignores other buttons; the base class still receives the
// event in either case.
void TutorialLinkLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit tutorial_requested(OFFICIAL_TUTORIAL_URL);
  QLabel::mousePressEvent(event);
}

}  // namespace velko::ui
