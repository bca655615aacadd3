/*
 * Drives LoginDialog through its widgets and checks its texts, limits, validation and the ways it
 * closes. Most tests fill the two fields, click a button or press Return, and then read the
 * dialog's result, its notice label and credentials(). FakeOpener takes the place of open_url, so
 * the page buttons record addresses instead of starting a browser. Tests of the modal loop go
 * through exec_with, which sends the input from inside that loop. The dialogs are local to their
 * tests, so no typed text or warning carries over.
 */
#include "app/ui/dialogs/login_dialog.h"

#include "app/domain/service_host.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <vector>

namespace velko::ui {
namespace {

const QString WARNING = QStringLiteral("请输入有效邮箱和密码");

// The length is passed explicitly, so the host text does not have to end with a null character.
QString host() { return QString::fromUtf8(SERVICE_WEB_HOST.data(), static_cast<qsizetype>(SERVICE_WEB_HOST.size())); }

// The wording depends on the platform because the session is stored differently: Windows secure
// storage there, an encrypted form in the user's directory elsewhere. The dialog has to choose its
// text by the same condition for these tests to hold on both.
QString initial_notice() {
#ifdef _WIN32
  return QStringLiteral("默认保持登录：登录会话由 Windows 安全存储保护，密码不会保存在本地。");
#else
  return QStringLiteral("默认保持登录：登录会话仅以加密形式保存在当前用户目录，密码不会保存在本地。");
#endif
}

// Gives null when no label has this object name, so a renamed label shows up as a null pointer in
// the test.
QLabel* label(LoginDialog& d, const char* name) { return d.findChild<QLabel*>(QString::fromLatin1(name)); }

// QLabel draws its text with the WindowText role, and a colour from the style sheet arrives in the
// palette once the label has been polished. Reading it here checks the visible effect, not merely
// the property behind it.
QColor text_colour(QLabel* l) { return l->palette().color(QPalette::WindowText); }

// An opener that records what it was asked and answers as told; no browser exists offscreen.
struct FakeOpener {
  // What open_url reports back; false plays a system that cannot open the page. The address is
  // recorded in both cases.
  bool answer = true;
  std::vector<QUrl> opened;
  // The stored function points back to this object, so the opener must stay in place for as long
  // as a page button may be clicked.
  void install(LoginDialog& d) {
    d.open_url = [this](const QUrl& url) {
      opened.push_back(url);
      return answer;
    };
  }
};

// Replaces what the fields held without starting a validation. The length limits of the fields
// still apply, so longer text arrives cut.
void fill(LoginDialog& d, const QString& email, const QString& password) {
  d.email_edit->setText(email);
  d.password_edit->setText(password);
}

TEST(LoginDialog, WindowWidgetsAndInitialNotice) {
  LoginDialog d;
  EXPECT_EQ(d.windowTitle(), QStringLiteral("VelkoAiDownloader - 登录"));
  // Equal minimum and maximum sizes fix the dialog at 460 by 520.
  EXPECT_EQ(d.minimumSize(), QSize(460, 520));
  EXPECT_EQ(d.maximumSize(), QSize(460, 520));
  EXPECT_TRUE(d.isModal());
  EXPECT_FALSE(d.windowIcon().isNull());
  EXPECT_TRUE(d.objectName().isEmpty());
  EXPECT_FALSE(d.isVisible());
  // The warning colour hangs on this selector, which matches the label named sessionNotice while
  // its role property is "warning". Changing the object name or the property value on one side
  // alone would lose the colour.
  EXPECT_TRUE(d.styleSheet().contains(QStringLiteral(R"(QLabel#sessionNotice[role="warning"])")));

  ASSERT_NE(label(d, "loginBrand"), nullptr);
  EXPECT_EQ(label(d, "loginBrand")->text(), QStringLiteral("VelkoAiDownloader"));
  EXPECT_EQ(label(d, "loginSubtitle")->text(), QStringLiteral("AI 视频素材智能获取工具"));
  EXPECT_EQ(label(d, "loginSection")->text(), QStringLiteral("登录到您的账号"));
  EXPECT_EQ(label(d, "loginHint")->text(),
            QStringLiteral("请输入 ") + host() + QStringLiteral(" 账号密码，客户端会同步当前产品权限。"));
  EXPECT_TRUE(label(d, "loginHint")->wordWrap());
  ASSERT_NE(d.findChild<QFrame*>(QStringLiteral("loginCard")), nullptr);

  EXPECT_EQ(d.email_edit->placeholderText(), QStringLiteral("邮箱"));
  EXPECT_EQ(d.email_edit->echoMode(), QLineEdit::Normal);
  EXPECT_TRUE(d.email_edit->isClearButtonEnabled());
  EXPECT_EQ(d.email_edit->maxLength(), 255);
  EXPECT_EQ(d.password_edit->placeholderText(), QStringLiteral("密码"));
  EXPECT_EQ(d.password_edit->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(d.password_edit->isClearButtonEnabled());
  EXPECT_EQ(d.password_edit->maxLength(), 128);

  EXPECT_EQ(d.notice_label->objectName(), QStringLiteral("sessionNotice"));
  EXPECT_EQ(d.notice_label->text(), initial_notice());
  EXPECT_TRUE(d.notice_label->wordWrap());
  // The property is unset at first, which is not the same as an empty text: an invalid QVariant
  // shows that no warning has been given yet.
  EXPECT_FALSE(d.notice_label->property("role").isValid());

  EXPECT_EQ(d.login_button->objectName(), QStringLiteral("loginPrimary"));
  EXPECT_EQ(d.login_button->text(), QStringLiteral("登录"));
  // In a QDialog, Return presses the default button unless another autoDefault button has the
  // focus.
  EXPECT_TRUE(d.login_button->isDefault());
  for (auto [button, text] : {std::pair{d.register_button, "立即注册"}, std::pair{d.forgot_button, "忘记密码"}}) {
    EXPECT_EQ(button->objectName(), QStringLiteral("loginLink"));
    EXPECT_EQ(button->text(), QString::fromUtf8(text));
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  }
}

TEST(LoginDialog, PageAddressesAreHttpsOnTheServiceHost) {
  for (auto [address, path] : {std::pair{LoginDialog::REGISTER_URL, "/register"},
                               std::pair{LoginDialog::FORGOT_PASSWORD_URL, "/forgot-password"}}) {
    // Strict parsing refuses a malformed address, where the tolerant mode would quietly repair it
    // and let the test pass.
    const QUrl url(address, QUrl::StrictMode);
    ASSERT_TRUE(url.isValid()) << address.toStdString();
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(url.host(), host());
    EXPECT_EQ(url.path(), QString::fromLatin1(path));
    // QUrl reports -1 when the address names no port, so the standard port of https applies.
    EXPECT_EQ(url.port(), -1);
    EXPECT_FALSE(url.hasQuery());
    EXPECT_FALSE(url.hasFragment());
    EXPECT_TRUE(url.userInfo().isEmpty());
  }
}

TEST(LoginDialog, FieldsCutLongerTextAtTheirLimits) {
  LoginDialog d;
  // 300 characters are cut to 255 and 200 to 128, without a warning or a refusal.
  fill(d, QString(300, u'a'), QString(200, u'p'));
  EXPECT_EQ(d.email_edit->text().size(), 255);
  EXPECT_EQ(d.password_edit->text().size(), 128);
  d.password_edit->clear();
  // insert() works at the cursor, unlike setText(), and has to obey the same limit: of 129
  // characters 128 stay. The field is cleared first, since a full one would take in nothing.
  d.password_edit->insert(QString(129, u'q'));
  EXPECT_EQ(d.password_edit->text(), QString(128, u'q'));
}

TEST(LoginDialog, ValidationTable) {
  struct Case {
    const char* name;
    QString email;
    QString password;
    bool accepted;
    QString expected_email;  // what credentials() hands over when accepted
  };
  const std::vector<Case> cases{
      {"empty e-mail", "", "x", false, {}},
      {"blank e-mail", "   ", "x", false, {}},
      {"ideographic blank e-mail", QStringLiteral("\u3000\u3000"), "x", false, {}},
      {"blank e-mail, blank password", " ", " ", false, {}},
      {"no at sign", "abc", "x", false, {}},
      {"empty password", "a@b", "", false, {}},
      {"at sign alone", "@", "x", true, "@"},
      {"at sign alone, blank password", "@", " ", true, "@"},
      {"surrounding ascii blanks", "  a@b  ", "p", true, "a@b"},
      {"surrounding ideographic and no-break blanks", QStringLiteral("\u3000a@b\u00A0\t"), "p", true, "a@b"},
      {"separators that Qt's own trimming keeps", QStringLiteral("\u001Ca@b\u001F"), "p", true, "a@b"},
      {"inner blanks stay", QStringLiteral("a @\u3000b"), "p", true, QStringLiteral("a @\u3000b")},
  };
  for (const Case& c : cases) {
    // A row such as "  a@b  " with "p" passes because the trimmed e-mail contains an at sign and
    // the password is not empty. The row "@" with a single blank passes too: a blank password
    // counts as filled, and nothing is required around the at sign.
    SCOPED_TRACE(c.name);
    LoginDialog d;
    // The dialog must be shown first, or the visibility checks below could not tell a closed
    // dialog from one that was never open.
    d.show();
    fill(d, c.email, c.password);
    QTest::mouseClick(d.login_button, Qt::LeftButton);
    // Trimming affects what credentials() returns and not the fields, so the user goes on seeing
    // the text as it was typed.
    EXPECT_EQ(d.email_edit->text(), c.email);
    EXPECT_EQ(d.password_edit->text(), c.password);
    if (c.accepted) {
      EXPECT_EQ(d.result(), QDialog::Accepted);
      EXPECT_FALSE(d.isVisible());
      EXPECT_EQ(d.notice_label->text(), initial_notice());
      EXPECT_EQ(d.credentials(), std::pair(c.expected_email, c.password));
    } else {
      EXPECT_TRUE(d.isVisible());
      // A QDialog starts with a result of 0, which equals Rejected, so this value alone does not
      // prove a refusal. That the dialog is still visible shows that the click did not close it.
      EXPECT_EQ(d.result(), QDialog::Rejected);
      EXPECT_EQ(d.notice_label->text(), WARNING);
      EXPECT_EQ(d.notice_label->property("role").toString(), QStringLiteral("warning"));
    }
  }
}

TEST(LoginDialog, PasswordIsHandedOverAsTypedAndClearedAlone) {
  LoginDialog d;
  fill(d, QStringLiteral(" u@example.com "), QStringLiteral("  p\u3000w  "));
  // credentials() needs no accepted dialog: it reads the fields as they are, trims the e-mail and
  // leaves the blanks of the password alone, the ideographic one included.
  EXPECT_EQ(d.credentials(), std::pair(QStringLiteral("u@example.com"), QStringLiteral("  p\u3000w  ")));
  d.clear_password();
  EXPECT_TRUE(d.password_edit->text().isEmpty());
  EXPECT_EQ(d.email_edit->text(), QStringLiteral(" u@example.com "));
}

TEST(LoginDialog, ReturnInTheEmailFieldValidatesAtOnce) {
  LoginDialog d;
  d.show();
  d.email_edit->setFocus();
  d.email_edit->setText(QStringLiteral("a@b"));
  // The password is still empty here. Return validates at once and leaves the focus where it was,
  // instead of moving on to the next field.
  QTest::keyClick(d.email_edit, Qt::Key_Return);
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.notice_label->text(), WARNING);
  EXPECT_EQ(d.focusWidget(), d.email_edit);

  d.password_edit->setText(QStringLiteral("secret"));
  QTest::keyClick(d.email_edit, Qt::Key_Return);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_FALSE(d.isVisible());
}

TEST(LoginDialog, ReturnInThePasswordFieldValidatesToo) {
  LoginDialog d;
  d.show();
  d.password_edit->setFocus();
  QTest::keyClick(d.password_edit, Qt::Key_Return);
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.notice_label->text(), WARNING);
  fill(d, QStringLiteral("a@b"), QStringLiteral("x"));
  QTest::keyClick(d.password_edit, Qt::Key_Return);
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST(LoginDialog, WarningLooksDifferentAndStaysAfterCorrection) {
  LoginDialog d;
  d.show();
  // Read after show(), when the style sheet has been applied, and before the first warning, so the
  // two colours can be compared.
  const QColor plain = text_colour(d.notice_label);
  EXPECT_EQ(plain, QColor(QStringLiteral("#52647A")));

  QTest::mouseClick(d.login_button, Qt::LeftButton);
  ASSERT_EQ(d.notice_label->text(), WARNING);
  // The new role must reach the look at once, not on some later polish.
  EXPECT_EQ(text_colour(d.notice_label), QColor(QStringLiteral("#B45309")));

  // Correcting the fields does not take the warning back, and neither does the accepted click
  // below. An accepted dialog can therefore still carry the warning of an earlier attempt.
  fill(d, QStringLiteral("a@b"), QStringLiteral("x"));
  EXPECT_EQ(d.notice_label->text(), WARNING);
  QTest::mouseClick(d.login_button, Qt::LeftButton);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.notice_label->text(), WARNING);
  EXPECT_EQ(d.notice_label->property("role").toString(), QStringLiteral("warning"));
}

TEST(LoginDialog, OpenedPagesLeaveTheDialogAsItWas) {
  LoginDialog d;
  FakeOpener opener;
  opener.install(d);
  d.show();
  fill(d, QStringLiteral("a@b"), QStringLiteral("pw"));
  QTest::mouseClick(d.register_button, Qt::LeftButton);
  QTest::mouseClick(d.forgot_button, Qt::LeftButton);
  // Stops the test on a wrong count, because the two entries are accessed by index next.
  ASSERT_EQ(opener.opened.size(), 2u);
  EXPECT_EQ(opener.opened[0], QUrl(LoginDialog::REGISTER_URL));
  EXPECT_EQ(opener.opened[1], QUrl(LoginDialog::FORGOT_PASSWORD_URL));
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.notice_label->text(), initial_notice());
  EXPECT_FALSE(d.notice_label->property("role").isValid());
  EXPECT_EQ(d.email_edit->text(), QStringLiteral("a@b"));
  EXPECT_EQ(d.password_edit->text(), QStringLiteral("pw"));

  QTest::mouseClick(d.login_button, Qt::LeftButton);
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST(LoginDialog, PageThatCannotBeOpenedShowsWhereToGo) {
  const QString expected = QStringLiteral("无法打开网页，请手动访问 ") + host();
  // Both page buttons must handle the failure alike, and a new dialog for each keeps the first
  // warning from standing in for the second.
  for (bool use_register : {true, false}) {
    LoginDialog d;
    FakeOpener opener{.answer = false};
    opener.install(d);
    d.show();
    // An earlier validation warning is replaced by the newer one.
    QTest::mouseClick(d.login_button, Qt::LeftButton);
    // Filled after the failed login, so the texts checked below are ones that the page failure has
    // to leave untouched.
    fill(d, QStringLiteral("a@b"), QStringLiteral("pw"));
    QTest::mouseClick(use_register ? d.register_button : d.forgot_button, Qt::LeftButton);
    EXPECT_EQ(opener.opened.size(), 1u);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.notice_label->text(), expected);
    EXPECT_EQ(d.notice_label->property("role").toString(), QStringLiteral("warning"));
    EXPECT_EQ(text_colour(d.notice_label), QColor(QStringLiteral("#B45309")));
    EXPECT_EQ(d.email_edit->text(), QStringLiteral("a@b"));
    EXPECT_EQ(d.password_edit->text(), QStringLiteral("pw"));
  }
  LoginDialog d;
  d.open_url = nullptr;  // no opener at all counts as a failure, not a crash
  QTest::mouseClick(d.register_button, Qt::LeftButton);
  EXPECT_EQ(d.notice_label->text(), expected);
}

// exec() runs its own loop; the keys are sent from inside it, with a fallback that ends the
// loop with a distinct code so a missed key fails the test instead of hanging it.
int exec_with(LoginDialog& d, std::function<void()> inside) {
  // A zero timer fires once exec() has started its loop. With the dialog as context, a timer still
  // pending when the dialog is destroyed is dropped, so the long fallback cannot reach a dead
  // object.
  QTimer::singleShot(0, &d, [inside = std::move(inside)] { inside(); });
  // -1 differs from both Rejected (0) and Accepted (1), so neither expectation can be met by the
  // fallback.
  QTimer::singleShot(30000, &d, [&d] { d.done(-1); });
  return d.exec();
}

TEST(LoginDialog, ExecAcceptsValidInputAndEscapeRejects) {
  {
    LoginDialog d;
    fill(d, QStringLiteral("a@b"), QStringLiteral("pw"));
    // Escape rejects although the fields hold valid input, so leaving the dialog does not depend
    // on validation.
    EXPECT_EQ(exec_with(d, [&d] { QTest::keyClick(&d, Qt::Key_Escape); }), QDialog::Rejected);
    EXPECT_FALSE(d.isVisible());
  }
  {
    LoginDialog d;
    fill(d, QStringLiteral(" a@b "), QStringLiteral("pw"));
    EXPECT_EQ(exec_with(d, [&d] { QTest::mouseClick(d.login_button, Qt::LeftButton); }), QDialog::Accepted);
    // The fields can still be read after exec() has returned. The order matters: the credentials
    // are taken before clear_password() empties the password.
    EXPECT_EQ(d.credentials(), std::pair(QStringLiteral("a@b"), QStringLiteral("pw")));
    d.clear_password();
    EXPECT_TRUE(d.password_edit->text().isEmpty());
  }
}

}  // namespace
}  // namespace velko::ui
