/*
 * Builds the modal login window and decides when its input is good enough to close it. Return in
 * either field and the login button lead to the same check, which either accepts the dialog or
 * shows a warning in the notice label. The caller then reads the input through credentials(). The
 * register and forgotten password links open web pages, and a failure to open one is reported in
 * that same label. Object names tie the widgets to the style sheet, so the two have to be changed
 * together.
 */
#include "app/ui/dialogs/login_dialog.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/domain/service_host.h"
#include "app/ui/icons.h"
#include "app/ui/widget_support.h"

namespace velko::ui {

namespace {

// Literal colours on purpose: the dialog keeps its own look whatever the application's
// colour table says; set on the dialog, these rules win over the application stylesheet.
const QString LOGIN_STYLE = QStringLiteral(R"(
QDialog {
    background: #F4F6FB;
    font-family: "Microsoft YaHei UI", "Microsoft YaHei", "Segoe UI", sans-serif;
}
QFrame#loginCard {
    background: #FFFFFF;
    border: 1px solid #DBE3EF;
    border-radius: 16px;
}
QLabel#loginBrand {
    color: #111827;
    font-size: 24px;
    font-weight: 800;
}
QLabel#loginSubtitle, QLabel#loginHint {
    color: #64748B;
    font-size: 13px;
}
QLabel#loginSection {
    color: #111827;
    font-size: 15px;
    font-weight: 700;
}
QLabel#sessionNotice {
    color: #52647A;
    background: #F8FAFC;
    border: 1px solid #E2E8F0;
    border-radius: 9px;
    padding: 9px 11px;
    font-size: 12px;
}
QLabel#sessionNotice[role="warning"] {
    color: #B45309;
    background: #FFF7ED;
    border-color: #FED7AA;
}
QLineEdit {
    min-height: 28px;
    padding: 9px 12px;
    color: #111827;
    background: #F8FAFC;
    border: 1px solid #D5DEEB;
    border-radius: 10px;
    font-size: 14px;
}
QLineEdit:focus {
    background: #FFFFFF;
    border-color: #3154D4;
}
QPushButton#loginPrimary {
    min-height: 28px;
    padding: 9px 18px;
    color: #FFFFFF;
    background: #111318;
    border: none;
    border-radius: 8px;
    font-size: 14px;
    font-weight: 700;
}
QPushButton#loginPrimary:hover {
    background: #242833;
}
QPushButton#loginLink {
    min-height: 22px;
    padding: 2px 0;
    color: #3154D4;
    background: transparent;
    border: none;
    font-size: 13px;
    font-weight: 700;
}
QPushButton#loginLink:hover {
    color: #111318;
    text-decoration: underline;
}
)");

#ifdef _WIN32
// The wording is chosen at compile time, since how the session is stored differs by platform.
const QString SESSION_NOTICE =
    QStringLiteral("默认保持登录：登录会话由 Windows 安全存储保护，密码不会保存在本地。");
#else
// Here the session is sealed with a per-user key file, not by the system's logon secret, so
// the notice promises encryption in the user's folder and nothing more.
const QString SESSION_NOTICE = QStringLiteral("默认保持登录：登录会话仅以加密形式保存在当前用户目录，密码不会保存在本地。");
#endif

QString web_host() {
  // The length is passed explicitly, so the conversion does not depend on a terminating null.
  return QString::fromUtf8(SERVICE_WEB_HOST.data(), static_cast<qsizetype>(SERVICE_WEB_HOST.size()));
}

}  // namespace

// Both page addresses and the host shown in the texts come from web_host(), so what the user reads
// matches what the links open.
const QString LoginDialog::REGISTER_URL = QStringLiteral("https://") + web_host() + QStringLiteral("/register");
const QString LoginDialog::FORGOT_PASSWORD_URL =
    QStringLiteral("https://") + web_host() + QStringLiteral("/forgot-password");

LoginDialog::LoginDialog(QWidget* parent) : QDialog(parent) {
  // Kept as a callable that is looked up at each click, so an opener assigned later replaces the
  // desktop one.
  open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

  setWindowTitle(QStringLiteral("VelkoAiDownloader - 登录"));
  setWindowIcon(application_icon());
  // The window cannot grow, so longer texts have to wrap. Side margins of 28 leave 460 - 56 = 404
  // pixels for the card, and the card's own margins take another 56.
  setFixedSize(460, 520);
  setModal(true);
  // Set on the dialog, the rules reach every child, including those created further down.
  setStyleSheet(LOGIN_STYLE);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(28, 24, 28, 24);
  root->setSpacing(17);

  auto* brand_row = new QHBoxLayout();
  brand_row->setSpacing(10);
  auto* logo = new QLabel(this);
  logo->setFixedSize(36, 36);
  show_icon(logo, QStringLiteral("brand"), 34, QString::fromLatin1(VELKO_BLUE), QString::fromLatin1(VELKO_ORANGE));
  logo->setAlignment(Qt::AlignCenter);
  brand_row->addWidget(logo);
  auto* brand_text = new QVBoxLayout();
  brand_text->setSpacing(1);
  auto* brand = new QLabel(QStringLiteral("VelkoAiDownloader"), this);
  brand->setObjectName(QStringLiteral("loginBrand"));
  auto* subtitle = new QLabel(QStringLiteral("AI 视频素材智能获取工具"), this);
  subtitle->setObjectName(QStringLiteral("loginSubtitle"));
  brand_text->addWidget(brand);
  brand_text->addWidget(subtitle);
  brand_row->addLayout(brand_text);
  brand_row->addStretch();
  root->addLayout(brand_row);

  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("loginCard"));
  // The stretch factor gives the card all the height the brand row leaves over.
  root->addWidget(card, 1);
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(28, 23, 28, 22);
  card_layout->setSpacing(11);

  auto* section = new QLabel(QStringLiteral("登录到您的账号"), card);
  section->setObjectName(QStringLiteral("loginSection"));
  card_layout->addWidget(section);

  auto* hint = new QLabel(QStringLiteral("请输入 ") + web_host() + QStringLiteral(" 账号密码，客户端会同步当前产品权限。"), card);
  hint->setObjectName(QStringLiteral("loginHint"));
  // Plain text keeps Qt from guessing at markup in a text that is partly put together at run time.
  hint->setTextFormat(Qt::PlainText);
  hint->setWordWrap(true);
  card_layout->addWidget(hint);
  card_layout->addSpacing(5);

  email_edit = new QLineEdit(card);
  email_edit->setPlaceholderText(QStringLiteral("邮箱"));
  email_edit->setClearButtonEnabled(true);
  // QLineEdit cuts off longer input, typed or pasted, without a message.
  email_edit->setMaxLength(255);
  connect(email_edit, &QLineEdit::returnPressed, this, guarded([this] { _accept_if_valid(); }));
  card_layout->addWidget(email_edit);

  password_edit = new QLineEdit(card);
  password_edit->setPlaceholderText(QStringLiteral("密码"));
  password_edit->setEchoMode(QLineEdit::Password);
  password_edit->setMaxLength(128);
  connect(password_edit, &QLineEdit::returnPressed, this, guarded([this] { _accept_if_valid(); }));
  card_layout->addWidget(password_edit);

  // Starts out with the session notice; _set_notice later reuses the same label for warnings, so
  // the text is replaced and the layout gains no extra row.
  notice_label = new QLabel(SESSION_NOTICE, card);
  notice_label->setObjectName(QStringLiteral("sessionNotice"));
  notice_label->setTextFormat(Qt::PlainText);
  notice_label->setWordWrap(true);
  card_layout->addWidget(notice_label);

  login_button = new QPushButton(QStringLiteral("登录"), card);
  login_button->setObjectName(QStringLiteral("loginPrimary"));
  login_button->setDefault(true);
  connect(login_button, &QPushButton::clicked, this, guarded([this] { _accept_if_valid(); }));
  card_layout->addWidget(login_button);

  // Takes up the spare height, which keeps the links at the bottom edge of the card.
  card_layout->addStretch();

  auto* links = new QHBoxLayout();
  register_button = new QPushButton(QStringLiteral("立即注册"), card);
  register_button->setObjectName(QStringLiteral("loginLink"));
  register_button->setCursor(Qt::PointingHandCursor);
  connect(register_button, &QPushButton::clicked, this, guarded([this] { _open_first_party_page(REGISTER_URL); }));
  links->addWidget(register_button, 0, Qt::AlignLeft);
  // The stretch between the two links pushes them to opposite sides.
  links->addStretch();
  forgot_button = new QPushButton(QStringLiteral("忘记密码"), card);
  forgot_button->setObjectName(QStringLiteral("loginLink"));
  forgot_button->setCursor(Qt::PointingHandCursor);
  connect(forgot_button, &QPushButton::clicked, this,
          guarded([this] { _open_first_party_page(FORGOT_PASSWORD_URL); }));
  links->addWidget(forgot_button, 0, Qt::AlignRight);
  card_layout->addLayout(links);
}

std::pair<QString, QString> LoginDialog::credentials() const {
  // Only the email is stripped, as blanks around it are typing slips. The password is returned
  // exactly as typed, because a blank can be part of it.
  return {strip_white_space(email_edit->text()), password_edit->text()};
}

// Accepting the dialog leaves the password in its field, so credentials() still works after
// closing; this call is what empties it.
void LoginDialog::clear_password() { password_edit->clear(); }

void LoginDialog::_accept_if_valid() {
  const auto [email, password] = credentials();
  // A rough check of form only: "a@" with a password of one blank passes, while an email made of
  // blanks alone fails after stripping. On failure the dialog stays open with both fields
  // untouched.
  if (email.isEmpty() || !email.contains(u'@') || password.isEmpty()) {
    _set_notice(QStringLiteral("请输入有效邮箱和密码"), QStringLiteral("warning"));
    return;
  }
  accept();
}

void LoginDialog::_open_first_party_page(const QString& url) {
  // The opener is tested first because calling an empty std::function throws. An empty opener and
  // one that returns false both end in the notice, which names the host so the user can type it
  // into a browser.
  if (open_url && open_url(QUrl(url, QUrl::StrictMode))) return;
  _set_notice(QStringLiteral("无法打开网页，请手动访问 ") + web_host(), QStringLiteral("warning"));
}

void LoginDialog::_set_notice(const QString& text, const QString& role) {
  notice_label->setText(text);
  // The value must match the role selector in the style sheet, where "warning" switches the label
  // to the orange colours. Qt does not restyle a widget when a dynamic property changes, so the
  // repolish has to come after it.
  notice_label->setProperty("role", role);
  repolish(notice_label);
}

}  // namespace velko::ui
