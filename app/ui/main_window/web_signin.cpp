// Sign-in, sign-out, the service's web pages, the legal links, the website and the tutorial.

#include <QDesktopServices>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

#include "app/api/url.h"
#include "app/domain/secrets.h"
#include "app/domain/service_host.h"
#include "app/runtime/composition.h"
#include "app/services/session_service.h"
#include "app/services/task_service.h"
#include "app/ui/dialogs/login_dialog.h"
#include "app/ui/main_window/internal.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/contact_footer.h"
#include "app/ui/widgets/legal_link_bar.h"


namespace velko::ui {

using models::AccountMode;
using namespace main_window;

namespace main_window {

// Parses the address twice and accepts it only when both readings agree: first api::split_url on
// the UTF-8 text, then QUrl in strict mode. Both demand https, no user info, exactly
// SERVICE_WEB_HOST, and either no port or 443. With that host, https and ":443" pass, while
// ":8443" or plain http is refused.
bool is_service_web_url(const QString& url) {
  std::string text;
  try {
    // to_utf8 throws on a lone surrogate; such text counts as a foreign address instead of raising
    // an error in the caller.
    text = to_utf8(url);
  } catch (...) {
    return false;
  }
  const auto split = api::split_url(text);
  // The last test catches a port that was written but yielded no number: the port is then empty,
  // so the comparison with 443 alone would let it through.
  if (!split || split->scheme != "https" || !split->has_authority || split->bracketed || split->has_userinfo ||
      split->host != SERVICE_WEB_HOST || (split->port && *split->port != 443) ||
      (!split->port_text.empty() && !split->port)) {
    return false;
  }
  // What is handed on must read the same to the desktop's URL parser.
  const QUrl parsed(url, QUrl::StrictMode);
  // QUrl::port() gives -1 when the address names no port, which for https means 443.
  return parsed.isValid() && parsed.scheme() == u"https" && parsed.userInfo().isEmpty() &&
         parsed.host() == QLatin1String(SERVICE_WEB_HOST.data(), static_cast<qsizetype>(SERVICE_WEB_HOST.size())) &&
         (parsed.port() == -1 || parsed.port() == 443);
}

}  // namespace main_window

namespace {

// Compared as a whole string in _open_legal_link, so an address with a query or a trailing slash
// does not count as the invite page.
const QString INVITE_URL = QStringLiteral("https://") +
                           QLatin1String(SERVICE_WEB_HOST.data(), static_cast<qsizetype>(SERVICE_WEB_HOST.size())) +
                           QStringLiteral("/user/invite");

}  // namespace

// --- seams ---------------------------------------------------------------------------------

bool MainWindow::_open_url(const QUrl& url) {
  // A hook set in the options replaces the desktop entirely, and its result is passed on. Callers
  // turn false into their own notice or return it.
  if (_options.open_url) return _options.open_url(url);
  return QDesktopServices::openUrl(url);
}

bool MainWindow::_ask_yes_no(const QString& title, const QString& text) {
  if (_options.ask_yes_no) return _options.ask_yes_no(title, text);
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
  // Without this, Qt guesses the format and could render markup in the text as rich text.
  box.setTextFormat(Qt::PlainText);
  // Pressing Enter at once must not confirm, since the question guards deletions and the sign-out.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void MainWindow::_show_information(const QString& title, const QString& text) {
  if (_options.show_information) return _options.show_information(title, text);
  QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, this);
  // The text can carry account data, such as the email from _show_account, which must appear
  // literally.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void MainWindow::_show_warning(const QString& title, const QString& text) {
  if (_options.show_warning) return _options.show_warning(title, text);
  QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// Returns nullopt when the dialog is dismissed, which _show_account takes as "do nothing".
std::optional<std::pair<QString, QString>> MainWindow::_prompt_login() {
  if (_options.login_prompt) return _options.login_prompt(this);
  LoginDialog dialog(this);
  if (_options.open_url) dialog.open_url = _options.open_url;
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Read before clear_password(), which would otherwise leave nothing to return.
  std::pair<QString, QString> credentials = dialog.credentials();
  dialog.clear_password();
  return credentials;
}

// --- account and subscription ---------------------------------------------------------------

void MainWindow::_show_account() {
  // An empty email stands for "signed out": this branch signs in, and everything after it serves a
  // signed-in account.
  if (_account.email.empty()) {
    std::optional<std::pair<QString, QString>> answer = _prompt_login();
    if (!answer) return;
    // From here the password lives only in a wiped holder, until its call ends.
    const std::string email = to_utf8(answer->first);
    std::string password_text = to_utf8(answer->second);
    answer->second.clear();
    std::shared_ptr<domain::SensitiveValue> password;
    // For an empty password the holder stays null, and the login call below then passes an empty
    // string.
    if (!password_text.empty()) {
      try {
        password = std::make_shared<domain::SensitiveValue>(std::move(password_text));
      } catch (...) {
        password.reset();
      }
    }
    // Moving from a string need not erase its characters, and a short one may still sit in its own
    // buffer, so the source is wiped explicitly.
    domain::detail::wipe(password_text);
    // The demo ignores what was typed and switches to a fixed scenario without calling the session
    // service.
    if (_is_demo) {
      apply_account_scenario(QStringLiteral("subscriber"));
      return;
    }
    const QString busy_message = QStringLiteral("正在安全登录 Velko 账号");
    _start_account_call_when_idle([this, email, password, busy_message]() mutable {
      _set_account_busy(true, busy_message);
      std::shared_ptr<services::SessionService> session = services->session_service;
      // The extra shared_ptr layer makes every copy of the work closure point at the same slot, so
      // one reset drops the password for all of them.
      auto holder = std::make_shared<std::shared_ptr<domain::SensitiveValue>>(std::move(password));
      _run_account_call(
          [session, email, holder]() -> std::any {
            // Its destructor empties the slot whether login returns or throws.
            struct Release {
              std::shared_ptr<std::shared_ptr<domain::SensitiveValue>> held;
              ~Release() { held->reset(); }
            } release{holder};
            static const std::string none;
            return session->login(email, *holder ? (*holder)->reveal() : none);
          },
          [this](const std::any& value) { _on_account_snapshot(std::any_cast<domain::AccountSnapshot>(value)); },
          QStringLiteral("登录失败"));
    }, busy_message);
    return;
  }
  if (!_is_demo && _links) {
    _open_authenticated_web_target(qtext(_links->user_center));
    return;
  }
  _show_information(QStringLiteral("用户中心"), qtext(_account.email) + QStringLiteral("\n") +
                                                    qtext(_account.expires_text) +
                                                    QStringLiteral("\n\nGUI 原型阶段不会连接服务器。"));
}

void MainWindow::_show_subscription() {
  const QString button_text = header->subscription_button->text();
  if (!_is_demo && _links) {
    // Renewal needs both a subscriber or exhausted mode and a known email; an exhausted account
    // with an email gets the renew page, any other combination the purchase page.
    const bool renew = (_account.mode == AccountMode::SUBSCRIBER || _account.mode == AccountMode::EXHAUSTED) &&
                       !_account.email.empty();
    _open_authenticated_web_target(qtext(renew ? _links->renew : _links->purchase));
    return;
  }
  _show_information(button_text,
                    button_text + QStringLiteral("入口已就绪。\n\nGUI 原型阶段不会连接服务器或发起支付。"));
}

void MainWindow::_open_authenticated_web_target(const QString& target) {
  // A request made while an account call runs is dropped, not queued, unlike sign-in and sign-out,
  // which go through _start_account_call_when_idle.
  if (_is_demo || _account_busy) return;
  _set_account_busy(true, QStringLiteral("正在同步 Velko 网页登录状态"));
  std::shared_ptr<services::SessionService> session = services->session_service;
  const std::string page = to_utf8(target);
  // The work closure holds its own session pointer and page text and does not touch the window;
  // only the result handler uses it.
  _run_account_call([session, page]() -> std::any { return session->create_web_session_url(page); },
                    [this](const std::any& value) { _on_web_session_url(value); }, QStringLiteral("网页登录同步失败"));
}

void MainWindow::_on_web_session_url(const std::any& url) {
  // The pointer form of any_cast yields null for another type instead of throwing, so an
  // unexpected result ends in the notice below.
  const auto* utf8 = std::any_cast<std::string>(&url);
  const QString text = utf8 ? qtext(*utf8) : QString();
  // Only the service's own web pages: never a local file, another scheme or a foreign host.
  bool opened = false;
  if (utf8 && is_service_web_url(text)) opened = _open_url(QUrl(text, QUrl::StrictMode));
  if (!opened) _set_notice(QStringLiteral("无法打开 Velko 网页，请检查系统浏览器设置"), ROLE_ERROR);
}

// --- sign-out ---------------------------------------------------------------------------------

void MainWindow::_confirm_logout() {
  if (!_ask_yes_no(QStringLiteral("退出登录"),
                   QStringLiteral("确定退出当前 Velko 账号吗？\n本机任务记录和已下载文件不会被删除。"))) {
    return;
  }
  if (_is_demo) {
    apply_account_scenario(QStringLiteral("signed_out"));
    return;
  }
  const QString busy_message = QStringLiteral("正在安全退出账号");
  _start_account_call_when_idle([this, busy_message] {
    // Right before the request goes out: a sign-out that waited for another call also sets
    // aside what was retried or started meanwhile.
    _set_active_tasks_aside();
    _set_account_busy(true, busy_message);
    std::shared_ptr<services::SessionService> session = services->session_service;
    _run_account_call([session]() -> std::any { return session->logout(); },
                      [this](const std::any& value) {
                        // Sign-out yields an account snapshot just as login does, so both take the
                        // same path into the window.
                        _on_account_snapshot(std::any_cast<domain::AccountSnapshot>(value));
                      },
                      QStringLiteral("退出失败"));
  }, busy_message);
}

// --- pages opened directly ------------------------------------------------------------------

bool MainWindow::_open_legal_link(const QString& url) {
  if (!is_allowed_legal_url(url)) return false;
  // A signed-in user reaches the invite page through a web session. That is asynchronous: true is
  // returned before any page opens, and a failure to open it shows up later as a notice from
  // _on_web_session_url.
  if (!_is_demo && !_account.email.empty() && url == INVITE_URL) {
    _open_authenticated_web_target(url);
    return true;
  }
  return _open_url(QUrl(url, QUrl::StrictMode));
}

bool MainWindow::_open_official_website(const QString& url) {
  // Only the exact constant is opened; any other address returns false without reaching the
  // desktop.
  if (url != OFFICIAL_WEBSITE_URL) return false;
  return _open_url(QUrl(url, QUrl::StrictMode));
}

bool MainWindow::_open_tutorial_video(const QString& url) {
  // Same exact match as for the website, against the tutorial's own constant.
  if (url != OFFICIAL_TUTORIAL_URL) return false;
  return _open_url(QUrl(url, QUrl::StrictMode));
}

}  // namespace velko::ui
