#include "app/ui/dialogs/login_dialog.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/domain/service_host.h"
#include "app/ui/widget_support.h"

namespace velko::ui {

namespace {

QString web_host() {
  return QString::fromUtf8(SERVICE_WEB_HOST.data(), static_cast<qsizetype>(SERVICE_WEB_HOST.size()));
}

}  // namespace

const QString LoginDialog::REGISTER_URL = QStringLiteral("https://") + web_host() + QStringLiteral("/register");
const QString LoginDialog::FORGOT_PASSWORD_URL =
    QStringLiteral("https://") + web_host() + QStringLiteral("/forgot-password");

LoginDialog::LoginDialog(QWidget* parent) : QDialog(parent) {
  open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  email_edit = new QLineEdit(this);
  password_edit = new QLineEdit(this);
  notice_label = new QLabel(this);
  login_button = new QPushButton(this);
  register_button = new QPushButton(this);
  forgot_button = new QPushButton(this);
}

std::pair<QString, QString> LoginDialog::credentials() const {
  return {strip_white_space(email_edit->text()), password_edit->text()};
}

void LoginDialog::clear_password() { password_edit->clear(); }

void LoginDialog::_accept_if_valid() {}

void LoginDialog::_open_first_party_page(const QString&) {}

void LoginDialog::_set_notice(const QString&, const QString&) {}

}  // namespace velko::ui
