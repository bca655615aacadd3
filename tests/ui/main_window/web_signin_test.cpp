/*
 * Drives the main window's sign-in, sign-out, account switching and page opening, and checks what
 * the user sees against what the gateway was sent. A test opens a window over scripted services,
 * prepares the answers, calls the window's handlers and lets the event loop run with settle() or
 * wait_until(). Gates freeze calls so the state in between can be checked, such as a sign-in
 * accepted but not yet sent. A second gateway ties accounts and expiry to session tokens, so old
 * and new sessions can be told apart. Gates and hooks must be set before the call they affect.
 */
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <map>
#include <set>

#include "app/storage/recovery_store.h"
#include "app/ui/dialogs/login_dialog.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/contact_footer.h"
#include "app/ui/widgets/legal_link_bar.h"
#include "app/ui/widgets/material_input.h"
#include "ui/main_window/window_fixture.h"

namespace velko::ui::testing {
namespace {

using models::AccountMode;

// The scripted service with accounts by session token: each token reads its own account, and
// an expired token is refused by the account read and by the analysis.
class AccountsGateway : public FakeServiceGateway {
 public:
  AccountsGateway() {
    // Replaces the base class's login hook, so the base login() still records the call and waits
    // at the gate before a token is picked.
    on_login = [this](const std::string&, const std::string&) {
      std::lock_guard lock(_accounts_mutex);
      // With nothing queued the token is "token-1", which has no entry in _accounts unless a test
      // adds one; bootstrap() then answers with the base snapshot.
      std::string token = "token-1";
      // Tokens are handed out first in, first out: after queueing "token-a" and "token-b", the
      // first sign-in gets "token-a" and the second "token-b".
      if (!_next_tokens.empty()) {
        token = _next_tokens.front();
        _next_tokens.pop_front();
      }
      return domain::LoginSession{.credential = domain::SessionCredential(token), .expires_at = at(23)};
    };
  }
  // The next sign-in hands out `token`, which reads `account`.
  void next_sign_in(const std::string& token, AccountSnapshot account) {
    // One lock covers both the queue and the map, so a sign-in on another thread cannot receive a
    // token whose account is not stored yet.
    std::lock_guard lock(_accounts_mutex);
    _next_tokens.push_back(token);
    _accounts[token] = std::move(account);
  }
  void expire(const std::string& token) {
    // Expiry does not remove the account; it makes later checks of this token throw, including the
    // check of an analysis that is already under way.
    std::lock_guard lock(_accounts_mutex);
    _expired.insert(token);
  }
  // The token each analysis carried, in order ("-" for none).
  std::vector<std::string> analysis_tokens() const {
    std::lock_guard lock(_accounts_mutex);
    return _analysis_tokens;
  }

  AccountSnapshot bootstrap(const domain::MachineDigest& digest, const std::string& version,
                            const std::optional<domain::SessionCredential>& credential) override {
    // The base call comes first and without the lock. It may wait at the gate, and holding
    // _accounts_mutex there would block next_sign_in() and expire() on the test's thread.
    AccountSnapshot plain = FakeServiceGateway::bootstrap(digest, version, credential);
    if (!credential) return plain;
    std::lock_guard lock(_accounts_mutex);
    // Checked after the gate has opened, so a token that expired while the read was held is
    // refused as well.
    if (_expired.count(credential->reveal())) throw ClientError(ErrorCode::AUTH_REQUIRED);
    const auto it = _accounts.find(credential->reveal());
    return it == _accounts.end() ? plain : it->second;
  }
  domain::AnalysisResult analyze(const std::string& request_id, const domain::MachineDigest& digest,
                                 const std::string& material, const std::string& version,
                                 const std::optional<domain::SessionCredential>& credential) override {
    {
      // The token is noted before the base call, so a request still held in on_analyze already
      // shows up. The inner scope drops the lock before that wait.
      std::lock_guard lock(_accounts_mutex);
      _analysis_tokens.push_back(credential ? credential->reveal() : "-");
    }
    // Runs unlocked because on_analyze may block until the test opens a gate, and the login hook
    // needs the same mutex to let the next account sign in meanwhile.
    domain::AnalysisResult result = FakeServiceGateway::analyze(request_id, digest, material, version, credential);
    std::lock_guard lock(_accounts_mutex);
    // Expiry is tested on the way out, not on the way in. A request sent with "token-a" that is
    // held while the token expires therefore ends in AUTH_REQUIRED, although it was valid when it
    // started.
    if (credential && _expired.count(credential->reveal())) throw ClientError(ErrorCode::AUTH_REQUIRED);
    return result;
  }

 private:
  // Gateway calls arrive on background threads while the test changes the script from its own;
  // mutable lets the const reader lock it.
  mutable std::mutex _accounts_mutex;
  std::deque<std::string> _next_tokens;
  std::map<std::string, AccountSnapshot> _accounts;
  std::set<std::string> _expired;
  std::vector<std::string> _analysis_tokens;
};

AccountSnapshot other_account() {
  // Entitlement and quotas stay those of the fixture's subscriber. The subject id is what makes
  // this a different owner of recovery records; the address is what the header check compares.
  AccountSnapshot account = subscriber_snapshot();
  account.display_email = "other@velko.example";
  account.subject_id = "subject-2";
  return account;
}

class WebSigninTest : public WindowTest {
 protected:
  // A window whose start-up restore answered anonymously.
  MainWindow& signed_out_window() {
    MainWindow& w = open_window();
    // The constructor only schedules the restore; without this wait a test would start its sign-in
    // in the middle of it.
    settle();
    return w;
  }

  // A window signed in with "token-a" as the fixture's subscriber, over AccountsGateway.
  MainWindow& signed_in_with_accounts() {
    accounts = std::make_shared<AccountsGateway>();
    // Has to happen before the window is opened, because make_services() passes whatever gateway
    // holds at that moment to the session service. Both pointers share one object, so count() and
    // calls() keep working.
    gateway = accounts;
    // Queued before signed_in_window(), whose direct login takes the first token in the queue.
    accounts->next_sign_in("token-a", subscriber_snapshot());
    return signed_in_window();
  }

  // The first sign-in's session expires; a restore (the quota schedule, say) meets it.
  void expire_first_session() {
    // Marking the token changes nothing in the window by itself; the restore below carries it, is
    // refused, and that refusal signs the window out.
    accounts->expire("token-a");
    window->_restore_account();
    settle();
    // A fatal assertion returns from this helper only, so the calling test would still go on after
    // a failure here.
    ASSERT_TRUE(window->account().email.empty());
  }

  // Signs in through the header as `email`, receiving `token` that reads `account`.
  void sign_in_as(const std::string& email, const std::string& token, const AccountSnapshot& account) {
    accounts->next_sign_in(token, account);
    // The prompt seam reads login_answer when it is called, so setting it just before
    // _show_account() is enough. The window has to be signed out, since the account button opens a
    // web page otherwise.
    login_answer = std::make_pair(QString::fromStdString(email), QStringLiteral("pw"));
    window->_show_account();
    settle();
    ASSERT_EQ(window->account().email, account.display_email);
  }

  void submit(const std::string& materials) {
    // The folder is set as well as the text, so that results land in the fixture's temporary
    // output folder.
    window->material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
    window->material_input->text_edit->setPlainText(QString::fromStdString(materials));
    window->_process_materials();
  }

  int service_tasks_downloading() const {
    int n = 0;
    for (const auto& id : task_service->task_ids()) {
      const auto task = task_service->task(id);
      // Tasks waiting in the pool or still being analysed fail the stage test and are not counted.
      // The progress bound is strict: 45 does not count, 46 does.
      n += task->is_active() && task->stage == models::TaskStage::DOWNLOADING && task->progress > 45 ? 1 : 0;
    }
    return n;
  }

  std::shared_ptr<AccountsGateway> accounts;
};

const QString INVITE = QStringLiteral("https://velko.example/user/invite");
const QString TERMS = QStringLiteral("https://velko.example/terms");

TEST_F(WebSigninTest, SignInRunsInTheBackgroundWithTheEnteredValues) {
  MainWindow& w = signed_out_window();
  ASSERT_TRUE(w.account().email.empty());
  // An empty optional is how the prompt seam reports a cancelled dialog.
  login_answer = std::nullopt;
  w._show_account();
  EXPECT_EQ(gateway->count("login"), 0) << "a cancelled dialog sends nothing";

  // The gate goes in after the start-up restore has settled, so the sign-in is the first call held
  // by it and the busy state below can be checked without a race.
  gateway->gate = std::make_shared<EventFlag>();
  login_answer = std::make_pair(QStringLiteral("user@velko.example"), QStringLiteral("pässwörd"));
  w._show_account();
  EXPECT_EQ(notice(), QStringLiteral("正在安全登录 Velko 账号"));
  EXPECT_TRUE(w.account_busy());
  EXPECT_FALSE(w.header->logout_button->isEnabled());
  // The gateway records a call before it waits, so a count of 1 means that the request has arrived
  // and is now held.
  ASSERT_TRUE(wait_until([&] { return gateway->count("login") == 1; }));
  gateway->gate->set();
  settle();
  const auto calls = gateway->calls();
  const auto payloads = gateway->payloads();
  const auto threads = gateway->threads();
  // The three lists are filled together, so one index describes one call. The restore's bootstrap
  // calls are in them too and are skipped.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] != "login") continue;
    // The payload is address, slash, password; the umlauts show that the password keeps its UTF-8
    // bytes on the way from QString to the gateway.
    EXPECT_EQ(payloads[i], "user@velko.example/pässwörd");
    EXPECT_NE(threads[i], std::this_thread::get_id());
  }
  EXPECT_EQ(w.account().mode, AccountMode::SUBSCRIBER);
  EXPECT_EQ(w.account().email, "user@velko.example");
  EXPECT_EQ(w.header->badge_label->text(), QStringLiteral("订阅已激活"));
  EXPECT_EQ(task_service->recovery_owner(), domain::RecoveryOwner::user("subject-1"));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(WebSigninTest, TheRealSignInDialogHandsOverItsValues) {
  MainWindow::Options o = seams();
  o.login_prompt = nullptr;  // the real dialog
  MainWindow& w = open_window(std::move(o));
  settle();
  // The dialog blocks inside _show_account(), so the timers fire in its own event loop. They are
  // armed after settle(), whose event processing would otherwise run them before a dialog exists.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    // The blanks around the address are missing from the payload expected below: the address is
    // trimmed before it is sent.
    dialog->email_edit->setText(QStringLiteral("  user@velko.example "));
    dialog->password_edit->setText(QStringLiteral("s3cret"));
    dialog->login_button->click();
  });
  // A QPointer becomes null when its object is destroyed, so it can be examined after the dialog
  // is gone without keeping it alive.
  QPointer<LoginDialog> seen;
  QTimer::singleShot(0, [&] { seen = qobject_cast<LoginDialog*>(QApplication::activeModalWidget()); });
  w._show_account();
  settle();
  EXPECT_EQ(gateway->count("login"), 1);
  const auto payloads = gateway->payloads();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (gateway->calls()[i] == "login") {
      EXPECT_EQ(payloads[i], "user@velko.example/s3cret");
    }
  }
  EXPECT_TRUE(seen.isNull()) << "a new dialog for each sign-in, gone afterwards";
  EXPECT_EQ(w.account().mode, AccountMode::SUBSCRIBER);
}

TEST_F(WebSigninTest, ARefusedSignInShowsTheWarningBox) {
  MainWindow& w = signed_out_window();
  // The hook throws on the gateway side, so the error takes the whole way through the session
  // service and back to the window.
  gateway->on_login = [](const std::string&, const std::string&) -> domain::LoginSession {
    throw ClientError(ErrorCode::AUTH_REQUIRED);
  };
  login_answer = std::make_pair(QStringLiteral("user@velko.example"), QStringLiteral("bad"));
  w._show_account();
  settle();
  // The seam stores title and text joined by a bar, so one comparison covers both. The same text
  // must also appear in the notice line.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], QStringLiteral("登录失败|登录状态已失效，请重新登录"));
  EXPECT_EQ(w.account().mode, AccountMode::SIGNED_OUT);
  EXPECT_EQ(notice(), QStringLiteral("登录状态已失效，请重新登录"));
  EXPECT_EQ(role(), QStringLiteral("error"));
}

TEST_F(WebSigninTest, ASignInAcceptedWhileAnotherCallRunsWaitsForItsEnd) {
  MainWindow::Options o = seams();
  // A restore (the quota schedule, an expired sign-in) starts while the dialog is open.
  o.login_prompt = [this](QWidget*) {
    // Set inside the prompt, when the start-up restore is already over, so the gate holds the
    // second restore and not the first.
    gateway->gate = std::make_shared<EventFlag>();
    window->_restore_account();
    return std::make_optional(std::make_pair(QStringLiteral("user@velko.example"), QStringLiteral("pw")));
  };
  MainWindow& w = open_window(std::move(o));
  settle();
  w._show_account();
  // The first bootstrap is the start-up restore, the second is the one begun in the prompt. Once
  // it is recorded it is waiting at the gate.
  ASSERT_TRUE(wait_until([&] { return gateway->count("bootstrap") == 2; }));
  // Gives a sign-in that was wrongly started a turn of the event loop to show itself before the
  // count is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(gateway->count("login"), 0) << "never two account calls at once";
  gateway->gate->set();
  settle();
  EXPECT_EQ(gateway->count("login"), 1);
  // The sign-in's snapshot came last, so the header and the owner are the user's.
  EXPECT_EQ(w.account().mode, AccountMode::SUBSCRIBER);
  EXPECT_EQ(task_service->recovery_owner(), domain::RecoveryOwner::user("subject-1"));
}

TEST_F(WebSigninTest, ASignOutConfirmedWhileAnotherCallRunsWaitsForItsEnd) {
  MainWindow::Options o = seams();
  o.ask_yes_no = [this](const QString&, const QString&) {
    gateway->gate = std::make_shared<EventFlag>();
    window->_restore_account();  // the quota schedule fires while the question is open
    return true;
  };
  MainWindow& w = signed_in_window(std::move(o));
  // Taken as a baseline, so the wait below recognises the held restore however many reads the
  // window has already made.
  const int restores = gateway->count("bootstrap+token");
  w._confirm_logout();
  ASSERT_TRUE(wait_until([&] { return gateway->count("bootstrap+token") == restores + 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(gateway->count("logout"), 0);
  gateway->gate->set();
  settle();
  EXPECT_EQ(gateway->count("logout"), 1);
  // If the restore's answer were applied after the sign-out, the address would be back in the
  // header; an empty one proves the order.
  EXPECT_TRUE(w.account().email.empty()) << "the sign-out's snapshot came last";
  EXPECT_EQ(task_service->recovery_owner().kind(), "machine");
}

TEST_F(WebSigninTest, SignOutSetsRunningTasksAsideFirstAndKeepsTheirRecords) {
  MainWindow& w = signed_in_window();
  auto gate = hold_transfers();
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_A + "\n" + LINK_B));
  w._process_materials();
  // At least one transfer has reached the engine and stands at the gate, so the sign-out meets a
  // task that is really running.
  ASSERT_TRUE(wait_until([&] { return engine->entered->is_set(); }, 30s));
  DownloadTask done({.id = "done", .output_dir = output_dir});
  done.status = TaskStatus::COMPLETED;
  // This task is given to the window alone. It is not among the service's ids taken next, and as a
  // completed one it must come through the sign-out unchanged.
  w._on_task_created(done);
  const std::vector<std::string> ids = task_service->task_ids();

  // Answering no must leave everything alone: no request is sent and the tasks stay active.
  answer_yes = false;
  w._confirm_logout();
  EXPECT_EQ(gateway->count("logout"), 0);
  for (const auto& id : ids) EXPECT_TRUE(task_service->task(id)->is_active());

  answer_yes = true;
  w._confirm_logout();
  EXPECT_EQ(questions.back(),
            QStringLiteral("退出登录|确定退出当前 Velko 账号吗？\n本机任务记录和已下载文件不会被删除。"));
  // Set aside before the sign-out is sent: failed and retryable with the owner message, which
  // the stopped run may already have turned into the keep-road message when it ended.
  for (const auto& id : ids) {
    const auto task = task_service->task(id);
    EXPECT_EQ(task->status, TaskStatus::FAILED);
    EXPECT_TRUE(task->can_retry);
    EXPECT_TRUE(task->error_message == "请登录创建此任务的 Velko 账号后继续" ||
                task->error_message == "上次下载未完成，处理保存空间后可继续下载")
        << task->error_message;
  }
  EXPECT_EQ(notice(), QStringLiteral("正在安全退出账号"));
  // Releasing the transfers now lets the stopped runs finish; the checks after it show that a late
  // ending does not turn a set-aside task into a completed one.
  gate->set();
  settle();
  EXPECT_EQ(gateway->count("logout"), 1);
  EXPECT_EQ(w.account().mode, AccountMode::EXHAUSTED) << "the signed-out snapshot's mapping";
  EXPECT_TRUE(w.account().email.empty());
  EXPECT_FALSE(session->restore().signed_in) << "the sign-in is gone";
  // Two links were submitted, so two records remain; the task added by hand never had one.
  EXPECT_EQ(recovery->load_all().size(), 2u) << "set-aside tasks keep their records";
  for (const auto& id : ids) {
    ASSERT_TRUE(wait_until([&] { return task_service->wait_for_idle(0.0); }));
    EXPECT_EQ(task_service->task(id)->status, TaskStatus::FAILED);
    EXPECT_TRUE(task_service->task(id)->can_retry);
  }
  EXPECT_EQ(w.task("done")->status, TaskStatus::COMPLETED);
}

// A sign-in or sign-out accepted while a restore runs waits for it.
class WaitingCallTest : public WebSigninTest, public ::testing::WithParamInterface<bool /* sign-in */> {};

TEST_P(WaitingCallTest, ShowsItsBusyNoticeWhenAcceptedAndWhenItStarts) {
  const bool sign_in = GetParam();
  const QString busy = sign_in ? QStringLiteral("正在安全登录 Velko 账号") : QStringLiteral("正在安全退出账号");
  const std::string call = sign_in ? "login" : "logout";
  // The restore starts while the dialog or the question is open, and holds.
  auto restore_gate = std::make_shared<EventFlag>();
  MainWindow::Options o = seams();
  o.login_prompt = [this, restore_gate](QWidget*) {
    // Installing the gate here, not earlier, keeps the start-up restore and the fixture's own
    // login from waiting at it.
    gateway->gate = restore_gate;
    window->_restore_account();
    return std::make_optional(std::make_pair(QStringLiteral("user@velko.example"), QStringLiteral("pw")));
  };
  o.ask_yes_no = [this, restore_gate](const QString&, const QString&) {
    gateway->gate = restore_gate;
    window->_restore_account();
    return true;
  };
  MainWindow& w = sign_in ? open_window(std::move(o)) : signed_in_window(std::move(o));
  settle();
  // A second gate is needed because the restore's gate stays open once it is set. This one holds
  // the sign-in or sign-out itself, so its notice can be read while it runs.
  auto call_gate = std::make_shared<EventFlag>();
  gateway->on_logout = [call_gate] { call_gate->wait(); };
  // Installed after the window is up: signed_in_window() logs in on the test's own thread, and
  // with this hook in place that login would wait for a gate nobody could open.
  gateway->on_login = [call_gate](const std::string&, const std::string&) {
    call_gate->wait();
    return domain::LoginSession{.credential = domain::SessionCredential("token-1"), .expires_at = at(23)};
  };
  if (sign_in) {
    w._show_account();
  } else {
    w._confirm_logout();
  }
  EXPECT_EQ(gateway->count(call), 0) << "it waits for the restore";
  EXPECT_EQ(notice(), busy) << "shown when accepted";
  EXPECT_EQ(role(), QStringLiteral("muted"));

  restore_gate->set();
  // The count rises before the hook is entered, so the call has started and is now held by
  // call_gate.
  ASSERT_TRUE(wait_until([&] { return gateway->count(call) == 1; }));
  EXPECT_EQ(notice(), busy) << "and again when it starts, over the restore's outcome";
  EXPECT_TRUE(w.account_busy());
  call_gate->set();
  settle();
  // Covers both cases: after a sign-in the address is filled, so false equals !true; after a
  // sign-out it is empty, so true equals !false.
  EXPECT_EQ(w.account().email.empty(), !sign_in);
}

// Bool() yields false and true, which the lambda turns into the readable suffixes SignOut and
// SignIn.
INSTANTIATE_TEST_SUITE_P(Calls, WaitingCallTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SignIn" : "SignOut"; });

TEST_F(WebSigninTest, AWaitingSignOutSetsAsideWhatRunsWhenItStarts) {
  // The batch's one task fails retryable; its retry starts while the sign-out waits.
  std::atomic<int> analyses{0};
  gateway->on_analyze = [&](const std::string& id) {
    // The first analysis fails with a retryable error and later ones succeed, so the retry gets as
    // far as the transfer. The counter is atomic because analyses run on worker threads.
    if (++analyses == 1) throw ClientError(ErrorCode::ANALYSIS_BUSY);
    return services::testing::analysis_of(id, {services::testing::video("v-" + id)});
  };
  auto restore_gate = std::make_shared<EventFlag>();
  MainWindow::Options o = seams();
  o.ask_yes_no = [this, restore_gate](const QString&, const QString&) {
    gateway->gate = restore_gate;
    window->_restore_account();
    return true;
  };
  MainWindow& w = signed_in_window(std::move(o));
  auto transfers = hold_transfers();
  submit(LINK_A);
  ASSERT_EQ(task_service->task_ids().size(), 1u);
  const std::string id = task_service->task_ids()[0];
  // Waits for the service to be idle as well as for the failed status, so the retry does not
  // overlap with the end of the first run.
  ASSERT_TRUE(wait_until([&] {
    const auto task = task_service->task(id);
    return task->status == TaskStatus::FAILED && task->can_retry && task_service->wait_for_idle(0.0);
  }));

  std::atomic<int> status_at_sign_out{-1};
  // The status is read at the moment the request reaches the gateway, which is the one point that
  // proves the order. The initial -1 is kept if the hook never runs.
  gateway->on_logout = [&] { status_at_sign_out = static_cast<int>(task_service->task(id)->status); };
  w._confirm_logout();
  // The first read with a token is the start-up restore; the second is the one held while the
  // sign-out waits.
  ASSERT_TRUE(wait_until([&] { return gateway->count("bootstrap+token") >= 2; }));
  w._retry_task(QString::fromStdString(id));
  // The retry must really be downloading before the restore is released. Tasks set aside when the
  // question was confirmed would not include it, so the sign-out has to set tasks aside again when
  // it starts.
  ASSERT_TRUE(wait_until([&] { return service_tasks_downloading() == 1; }, 30s));
  EXPECT_EQ(gateway->count("logout"), 0);

  restore_gate->set();
  settle();
  ASSERT_EQ(gateway->count("logout"), 1);
  EXPECT_EQ(status_at_sign_out, static_cast<int>(TaskStatus::FAILED)) << "set aside before the request went out";
  transfers->set();
  ASSERT_TRUE(wait_until([&] { return task_service->wait_for_idle(0.0); }, 30s));
  const auto task = task_service->task(id);
  // The transfer was released and could have succeeded, yet the task stays failed and retryable
  // and its record is kept.
  EXPECT_EQ(task->status, TaskStatus::FAILED);
  EXPECT_TRUE(task->can_retry);
  EXPECT_EQ(task->error_code, "LOCAL_STORAGE_ERROR");
  EXPECT_EQ(recovery->load_all().size(), 1u);
  EXPECT_TRUE(w.account().email.empty());
}

// After an expiry the header shows signed out while the batch goes on; then another account
// or the same one signs in.
class AccountChangeTest : public WebSigninTest, public ::testing::WithParamInterface<bool /* another account */> {
 protected:
  // Has to match account(), because sign_in_as() compares the address shown afterwards with the
  // snapshot's display address.
  std::string email() const { return GetParam() ? "other@velko.example" : "user@velko.example"; }
  AccountSnapshot account() const { return GetParam() ? other_account() : subscriber_snapshot(); }
};

// Another account sets the first one's tasks aside; the same account keeps them running.
TEST_P(AccountChangeTest, TheLastAccountsTasksAreSetAsideOnlyForAnotherAccount) {
  const bool set_aside = GetParam();
  MainWindow& w = signed_in_with_accounts();
  auto transfers = hold_transfers();
  // Three workers download and hold; the fourth task waits in the pool for one of them.
  submit(LINK_A + "\n" + LINK_B + "\nhttps://v.example.com/Cc33x/\nhttps://v.example.com/Dd44y/");
  const std::vector<std::string> ids = task_service->task_ids();
  ASSERT_EQ(ids.size(), 4u);
  // Three downloads at the gate mean that all workers are taken, so the fourth task has not been
  // analysed yet. The token checks at the end depend on this.
  ASSERT_TRUE(wait_until([&] { return service_tasks_downloading() == 3; }, 30s));
  expire_first_session();
  for (const auto& id : ids) EXPECT_TRUE(task_service->task(id)->is_active()) << "the batch goes on";

  sign_in_as(email(), "token-b", account());
  if (set_aside) {
    for (const auto& id : ids) {
      const auto task = task_service->task(id);
      // The owner message, or the keep-road message once the stopped run has ended.
      EXPECT_EQ(task->status, TaskStatus::FAILED);
      // Both messages are accepted because the stopped run ends on its own thread and may replace
      // the first text at any moment.
      EXPECT_TRUE(task->error_message == services::OWNER_MISMATCH_MESSAGE ||
                  task->error_message == services::UNFINISHED_DOWNLOAD_MESSAGE)
          << task->error_message;
    }
  }
  // The new sign-in is complete before the transfers go on, so what happens from here on happens
  // under the second session.
  transfers->set();
  ASSERT_TRUE(wait_until([&] { return task_service->wait_for_idle(0.0); }, 30s));
  settle();
  int completed = 0;
  for (const auto& id : ids) {
    const auto task = task_service->task(id);
    completed += task->status == TaskStatus::COMPLETED ? 1 : 0;
    if (set_aside) {
      EXPECT_EQ(task->status, TaskStatus::FAILED);
      EXPECT_TRUE(task->can_retry);
      EXPECT_EQ(task->error_code, "LOCAL_STORAGE_ERROR");
    }
  }
  const std::vector<std::string> tokens = accounts->analysis_tokens();
  if (set_aside) {
    EXPECT_EQ(completed, 0);
    // Three tokens for four tasks: the running three were analysed under "token-a", and the
    // waiting one was set aside before its turn.
    EXPECT_EQ(tokens, std::vector<std::string>(3, "token-a")) << "nothing analysed on the new account";
    // Their records stay the first account's, for when it signs in again.
    const auto records = recovery->load_all();
    EXPECT_EQ(records.size(), 4u);
    for (const auto& record : records) EXPECT_EQ(record.owner(), domain::RecoveryOwner::user("subject-1"));
  } else {
    EXPECT_EQ(completed, 4);
    // The fourth task gets a worker only after the transfers are released, so its analysis is the
    // last one and carries the token of the new sign-in.
    EXPECT_EQ(tokens.back(), "token-b");
  }
  EXPECT_EQ(w.account().email, account().display_email);
}

// A request of the expired session answers after the next sign-in: the new sign-in stays.
TEST_P(AccountChangeTest, ALateRefusalOfTheExpiredSessionKeepsTheNewSignIn) {
  MainWindow& w = signed_in_with_accounts();
  auto analysis_gate = std::make_shared<EventFlag>();
  gateway->on_analyze = [analysis_gate](const std::string& id) {
    analysis_gate->wait();
    return services::testing::analysis_of(id, {services::testing::video("v-" + id)});
  };
  submit(LINK_A);
  // The request is recorded with "token-a" and then waits in the hook, so it outlives both the
  // expiry and the next sign-in.
  ASSERT_TRUE(wait_until([&] { return gateway->count("analyze") == 1; }));
  expire_first_session();
  sign_in_as(email(), "token-b", account());

  analysis_gate->set();  // refused: it carried the expired session
  ASSERT_TRUE(wait_until([&] { return task_service->wait_for_idle(0.0); }, 30s));
  settle();
  EXPECT_EQ(w.account().email, account().display_email);
  // What the session holds now: the next account read carries the new sign-in.
  w._restore_account();
  settle();
  EXPECT_EQ(w.account().email, account().display_email);
  // The header alone could be out of date. A last call made with a credential shows that the late
  // refusal did not clear the new one from the session.
  EXPECT_EQ(gateway->calls().back(), "bootstrap+token");
}

INSTANTIATE_TEST_SUITE_P(Accounts, AccountChangeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Another" : "Same"; });

TEST_F(WebSigninTest, AccountPagesGoThroughTheSignedInAddress) {
  MainWindow& w = signed_in_window();
  w._show_subscription();
  settle();
  ASSERT_EQ(opened.size(), 1u);
  // The account is a subscriber, so the subscription button leads to the renew page.
  EXPECT_EQ(opened.back(), QUrl("https://velko.example/renew"));
  EXPECT_EQ(notice(), QStringLiteral("正在同步 Velko 网页登录状态")) << "the busy notice stays after success";
  w._show_account();
  settle();
  EXPECT_EQ(opened.back(), QUrl("https://velko.example/user"));

  // Cloud error: the purchase page, whatever the button says.
  w._on_account_error("退出失败", std::make_exception_ptr(ClientError(ErrorCode::ACCOUNT_DISABLED)));
  w._show_subscription();
  settle();
  EXPECT_EQ(opened.back(), QUrl("https://velko.example/purchase"));

  // The opener seam now reports failure, as a desktop without a usable browser would, and the
  // error notice must replace the busy one.
  open_result = false;
  w._show_subscription();
  settle();
  EXPECT_EQ(notice(), QStringLiteral("无法打开 Velko 网页，请检查系统浏览器设置"));
  EXPECT_EQ(role(), QStringLiteral("error"));
}

TEST_F(WebSigninTest, OnlyTheServicesOwnHttpsPagesAreOpened) {
  MainWindow& w = signed_in_window();
  struct Case {
    std::any value;
    bool opens;
  };
  // A page opens when its scheme is https, its host equals the service's regardless of case, and
  // its port is absent or 443. A longer host, port 8443, user information even if empty, a
  // relative address, a control character and a value that is not a string are all turned down.
  const Case cases[] = {
      {std::string("https://velko.example/user?ticket=1"), true},
      {std::string("https://velko.example:443/renew"), true},
      {std::string("https://VELKO.example/renew"), true},
      {std::string("https://evil.example/user"), false},
      {std::string("https://velko.example.evil.example/"), false},
      {std::string("http://velko.example/user"), false},
      {std::string("file:///etc/passwd"), false},
      {std::string("https://someone@velko.example/user"), false},
      {std::string("https://:@velko.example/user"), false},
      {std::string("https://velko.example:8443/user"), false},
      {std::string("//velko.example/user"), false},
      {std::string("/user"), false},
      {std::string("https://velko.example/\x01"), false},
      {std::string(""), false},
      {42, false},
      {std::any(), false},
  };
  for (const Case& c : cases) {
    opened.clear();
    // Each case starts with a known notice and an empty list. An accepted address leaves "kept"
    // standing, while a refused one replaces it with the error text.
    w._set_notice("kept", "muted");
    w._on_web_session_url(c.value);
    // The pointer form of any_cast returns null for the number and for the empty value where the
    // reference form would throw.
    const std::string* text = std::any_cast<std::string>(&c.value);
    SCOPED_TRACE(text ? *text : "not a text");
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u);
    EXPECT_EQ(notice(), c.opens ? QStringLiteral("kept") : QStringLiteral("无法打开 Velko 网页，请检查系统浏览器设置"));
  }
}

TEST_F(WebSigninTest, WithoutLinksTheAccountButtonsShowPlainInformation) {
  // Links arrive with the account snapshot, so the hook must be in place before the window's first
  // restore for the window to stay without them.
  gateway->on_bootstrap = [](bool) -> AccountSnapshot { throw ClientError(ErrorCode::NETWORK_UNSTABLE); };
  MainWindow& w = open_window();
  settle();
  ASSERT_FALSE(w.links().has_value());
  const QString button = w.header->subscription_button->text();
  w._show_subscription();
  ASSERT_EQ(boxes.size(), 1u);
  // The button's caption is used twice, as the title and at the start of the text, so the
  // expectation is built from the caption and holds for whatever it says.
  EXPECT_EQ(boxes[0], button + "|" + button + QStringLiteral("入口已就绪。\n\nGUI 原型阶段不会连接服务器或发起支付。"));
  EXPECT_TRUE(opened.empty());
}

TEST_F(WebSigninTest, LegalLinksWebsiteAndTutorialOpenOnlyTheirOwnAddresses) {
  MainWindow& w = signed_out_window();
  EXPECT_FALSE(w._open_legal_link(QStringLiteral("https://velko.example/other")));
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(w._open_legal_link(TERMS));
  EXPECT_TRUE(w._open_legal_link(INVITE)) << "signed out: opened directly";
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], QUrl(INVITE));
  open_result = false;
  // A known link still returns false when the desktop opener fails; the result reports the
  // opening, not just whether the link is listed.
  EXPECT_FALSE(w._open_legal_link(TERMS));
  open_result = true;

  // The comparison is exact: a trailing slash or different letter case is enough for a refusal.
  EXPECT_FALSE(w._open_official_website(OFFICIAL_WEBSITE_URL + "/"));
  EXPECT_FALSE(w._open_official_website(OFFICIAL_WEBSITE_URL.toUpper()));
  EXPECT_TRUE(w._open_official_website(OFFICIAL_WEBSITE_URL));
  EXPECT_FALSE(w._open_tutorial_video(OFFICIAL_WEBSITE_URL));
  EXPECT_TRUE(w._open_tutorial_video(OFFICIAL_TUTORIAL_URL));
  EXPECT_EQ(opened.back(), QUrl(OFFICIAL_TUTORIAL_URL));

  // Signed in, the invite page goes through the signed-in address; while a call runs, nothing.
  session_signed_in();
  // The session was signed in behind the window's back; the window learns of it through this
  // restore.
  w._restore_account();
  settle();
  opened.clear();
  gateway->gate = std::make_shared<EventFlag>();
  w._restore_account();
  // The request counts as handled although nothing opens. The later check, after the gate is set,
  // shows that it is dropped and not queued.
  EXPECT_TRUE(w._open_legal_link(INVITE));
  EXPECT_TRUE(opened.empty());
  gateway->gate->set();
  settle();
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(w._open_legal_link(INVITE));
  settle();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl(INVITE));
  // The terms page needs no account call, so it is already in the list without another settle().
  EXPECT_TRUE(w._open_legal_link(TERMS));
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(WebSigninTest, MessageBoxesShowServiceTextAsPlainText) {
  MainWindow::Options o;  // the real boxes
  o.open_url = [](const QUrl&) { return true; };
  // Without services the window runs on a scenario instead, so the information box can be reached
  // with no gateway call.
  window = std::make_unique<MainWindow>(nullptr, std::move(o));
  MainWindow& w = *window;
  w.apply_account_scenario("subscriber");
  // Starts at a value other than the expected one, so the test fails if the box never appears.
  Qt::TextFormat format = Qt::AutoText;
  QString text;
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      format = box->textFormat();
      text = box->text();
      // Closing the box ends its modal loop; until then _show_account() does not return.
      box->accept();
    }
  });
  w._show_account();
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_TRUE(text.startsWith(QString::fromStdString(w.account().email)));
}

}  // namespace
}  // namespace velko::ui::testing
