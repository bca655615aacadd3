#pragma once

// The modal sign-in dialog: collects an e-mail address and a password, nothing more. It holds
// no service, stores nothing and declares no signals; the caller reads credentials() after an
// accepted exec() and then calls clear_password().

#include <QDialog>
#include <QString>
#include <QUrl>

#include <functional>
#include <utility>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velko::ui {

class LoginDialog : public QDialog {
  Q_OBJECT

 public:
  // Pages on the service's web host, opened in the user's browser.
  static const QString REGISTER_URL;
  static const QString FORGOT_PASSWORD_URL;

  explicit LoginDialog(QWidget* parent = nullptr);

  // (e-mail without surrounding white space, password exactly as typed); changes nothing.
  std::pair<QString, QString> credentials() const;
  // Empties the password field; the e-mail stays.
  void clear_password();

  QLineEdit* email_edit = nullptr;
  QLineEdit* password_edit = nullptr;
  QLabel* notice_label = nullptr;
  QPushButton* login_button = nullptr;
  QPushButton* register_button = nullptr;
  QPushButton* forgot_button = nullptr;

  // Hands an address to the system's browser; QDesktopServices::openUrl unless replaced
  // (tests replace it, since no browser exists offscreen).
  std::function<bool(const QUrl&)> open_url;

 private:
  void _accept_if_valid();
  void _open_first_party_page(const QString& url);
  void _set_notice(const QString& text, const QString& role = QStringLiteral("normal"));
};

}  // namespace velko::ui
