#pragma once

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

class QEnterEvent;
class QHideEvent;
class QMouseEvent;

namespace velko::ui {

// The web site's home page (www form of the web host) and the usage tutorial video.
extern const QString OFFICIAL_WEBSITE_URL;
extern const QString OFFICIAL_TUTORIAL_URL;

namespace detail {

inline constexpr int QR_SIZE = 160;

// <program folder>/assets/qrcode.png, else assets/qrcode.png in the installed data folder
// (<program folder>/../share/velkoaidownloader), links resolved. An empty folder means the folder
// of the running executable; the image is never looked up relative to the working directory.
QString contact_qr_path(const QString& program_dir = QString());

class WebsiteLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

// The contact line; shows the QR image in a popup while the pointer rests on it.
class ContactQrLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ContactQrLabel(QWidget* parent = nullptr, const QString& program_dir = QString());
  ~ContactQrLabel() override;

  bool qr_available() const;
  QLabel* qr_popup() const;
  void show_qr();
  void hide_qr();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Owned by the top-level ancestor, which may go before or after this label.
  QPointer<QLabel> _qr_popup;
};

}  // namespace detail

// "by：<www host>" with the clickable host, then the contact line.
class ContactFooterLabel : public QWidget {
  Q_OBJECT

 public:
  // program_dir: where assets/qrcode.png is looked for; empty means the executable's folder.
  explicit ContactFooterLabel(QWidget* parent = nullptr, const QString& program_dir = QString());

  QString text() const;
  bool qr_available() const;
  QLabel* qr_popup() const;

  QWidget* website_group = nullptr;
  QLabel* by_label = nullptr;
  detail::WebsiteLabel* website_label = nullptr;
  detail::ContactQrLabel* contact_label = nullptr;

 signals:
  void website_requested(const QString& url);
};

class TutorialLinkLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TutorialLinkLabel(QWidget* parent = nullptr);

 signals:
  void tutorial_requested(const QString& url);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace velko::ui
