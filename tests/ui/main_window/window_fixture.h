/*
 * Supplies the scripted gateway, sample accounts and fixture that window tests are built on.
 * SetUp() creates the folders, gateway, engine, download manager and recovery store; opening a
 * window then wires them into a session service and a task service, which stay reachable as
 * members. Tests steer the run by replacing hooks, setting gates or changing the answers the
 * dialog seams read, and call settle() to let pending account work finish. A different gateway or
 * manager has to be assigned before the window is opened, since the services take them at that
 * point.
 */
#pragma once

// The main window over the real services: the real session service over a scripted service
// gateway, the real task service with the real download manager over a scripted transfer
// engine, a real recovery store, and real history and preference files, all in a temporary
// folder that also serves as HOME. Dialogs, the desktop opener and the announcement are seams.

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/domain/account.h"
#include "app/domain/errors.h"
#include "app/domain/event_flag.h"
#include "app/ports/service_gateway.h"
#include "app/runtime/composition.h"
#include "app/services/session_service.h"
#include "app/storage/credential_store.h"
#include "app/ui/main_window.h"
#include "services/task_service_fixture.h"

namespace velko::ui::testing {

using namespace std::chrono_literals;
using domain::AccountSnapshot;
using domain::ClientError;
using domain::ErrorCode;
using domain::QuotaScope;
using domain::QuotaSnapshot;
using models::DownloadTask;
using models::TaskStatus;
using services::testing::wait_until;
namespace fs = std::filesystem;

// The link is embedded in other text with a full-width comma right behind it, so using it also
// tests that the address is picked out correctly; LINK_B is a bare address.
inline const std::string LINK_A = "看这个https://v.example.com/AbC12/，复制打开";
inline const std::string LINK_B = "https://v.example.com/Zz99x/";

// Tests compare opened pages with these literals, so the three differ in path and a wrong choice
// of page shows up.
inline domain::FirstPartyLinks web_links() {
  return {.user_center = "https://velko.example/user",
          .purchase = "https://velko.example/purchase",
          .renew = "https://velko.example/renew"};
}

// Fixed times in July 2026 keep results independent of the clock: at(23) is 23:00 on the 1st, and
// at(0, 0, 0, 2) is midnight at the start of the 2nd.
inline OffsetDateTime at(int hour, int minute = 0, int second = 0, int day = 1) {
  return OffsetDateTime::from_fields(2026, 7, static_cast<unsigned>(day), hour, minute, second);
}

// How a task that cannot go on after a restart is shown: failed, interrupted, no retry.
inline void expect_interrupted(const DownloadTask& task) {
  EXPECT_EQ(task.status, TaskStatus::FAILED);
  EXPECT_EQ(task.error_code, "INTERRUPTED");
  EXPECT_EQ(task.error_message, "上次任务已中断，请重新粘贴素材后创建新任务");
  EXPECT_FALSE(task.can_retry);
}

// A signed-in subscriber: 88 of 100 today, 50 permanent, 31 days and 20 minutes left.
inline AccountSnapshot subscriber_snapshot(std::int64_t remaining = 88) {
  // The used amount is worked out as 100 - remaining, so 88 left gives 12 used; pass 0 to 100 to
  // keep both figures from going negative. The expiry, 31 days and 20 minutes after noon on 1
  // July, falls on 1 August at 12:20.
  const OffsetDateTime now = at(12);
  return AccountSnapshot{
      .server_time = now,
      .signed_in = true,
      .display_email = "user@velko.example",
      .entitlement = {.mode = domain::EntitlementMode::SUBSCRIBER,
                      .active = true,
                      .expires_at = now + std::chrono::hours(24 * 31) + std::chrono::minutes(20)},
      .quota = QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 100 - remaining, remaining, at(0, 0, 0, 2)),
      .permanent_quota = QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 0, 50),
      .links = web_links(),
      .subject_id = "subject-1",
  };
}

inline AccountSnapshot anonymous_snapshot() {
  // Leaves out the address and subject id but keeps the links, so a signed-out window can still
  // open the service's pages.
  return AccountSnapshot{.server_time = at(12), .signed_in = false, .links = web_links()};
}

// The service, scripted: every call is recorded; account calls can be held at a gate.
class FakeServiceGateway : public ports::ServiceGateway {
 public:
  // The hooks run after the call is recorded and the gate has opened, on the thread that made the
  // call. One that throws stands for a refusal by the service.
  std::function<AccountSnapshot(bool with_credential)> on_bootstrap = [](bool with_credential) {
    return with_credential ? subscriber_snapshot() : anonymous_snapshot();
  };
  std::function<domain::LoginSession(const std::string& email, const std::string& password)> on_login =
      [](const std::string&, const std::string&) {
        return domain::LoginSession{.credential = domain::SessionCredential("token-1"), .expires_at = at(23)};
      };
  std::function<void()> on_logout = [] {};
  // Shared by analyze() and resume(). The video id is derived from the request, so request "r1"
  // yields "v-r1" and results can be matched to their request.
  std::function<domain::AnalysisResult(const std::string& request_id)> on_analyze = [](const std::string& id) {
    return services::testing::analysis_of(id, {services::testing::video("v-" + id)});
  };
  // Set: account calls wait here until it is opened.
  std::shared_ptr<EventFlag> gate;

  domain::LoginSession login(const std::string& email, const std::string& password, const std::string&) override {
    // Recording comes before waiting in the account calls, so a test can wait for the count to
    // rise and know that the call is being held.
    record("login", email + "/" + password);
    hold();
    return on_login(email, password);
  }
  void logout(const domain::SessionCredential&) override {
    record("logout");
    hold();
    on_logout();
  }
  AccountSnapshot bootstrap(const domain::MachineDigest&, const std::string&,
                            const std::optional<domain::SessionCredential>& credential) override {
    // The name tells whether a credential came along, which lets tests count anonymous and
    // signed-in reads separately.
    record(credential ? "bootstrap+token" : "bootstrap");
    hold();
    return on_bootstrap(credential.has_value());
  }
  domain::AnalysisResult analyze(const std::string& request_id, const domain::MachineDigest&, const std::string&,
                                 const std::string&, const std::optional<domain::SessionCredential>&) override {
    // Analyses do not wait at the gate; a test that wants to hold one blocks in on_analyze
    // instead.
    record("analyze");
    return on_analyze(request_id);
  }
  domain::AnalysisResult resume(const std::string& request_id, const domain::MachineDigest&,
                                const domain::TransferTicket&, const std::string&,
                                const std::optional<domain::SessionCredential>&) override {
    record("resume");
    return on_analyze(request_id);
  }
  domain::AnalysisRelease release(const std::string&, const domain::MachineDigest&, const domain::AnalysisReceipt&,
                                  const std::optional<domain::SessionCredential>&) override {
    record("release");
    return domain::AnalysisRelease{.released = true};
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }
  int count(const std::string& op) const {
    int n = 0;
    // Names must match in full, so counting "bootstrap" leaves out "bootstrap+token". The loop
    // runs over the copy made by calls(), with the lock already released.
    for (const auto& c : calls()) n += c == op ? 1 : 0;
    return n;
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(_mutex);
    return _payloads;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(_mutex);
    return _threads;
  }

 private:
  void record(const std::string& op, const std::string& payload = {}) {
    // The three lists grow under one lock, so index i refers to the same call in each of them.
    std::lock_guard lock(_mutex);
    _calls.push_back(op);
    _payloads.push_back(payload);
    _threads.push_back(std::this_thread::get_id());
  }
  void hold() {
    // The local copy keeps the flag alive while waiting, even if the test puts another gate in its
    // place. Without a gate the call goes straight through.
    if (auto g = gate) g->wait();
  }
  mutable std::mutex _mutex;
  std::vector<std::string> _calls;
  std::vector<std::string> _payloads;
  std::vector<std::thread::id> _threads;
};

// HOME points at a temporary folder for the life of the fixture.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    root = fs::path(_dir.path().toStdString());
    const char* home = std::getenv("HOME");
    // Copied before setenv() below, which may invalidate the pointer returned by getenv().
    if (home) _old_home = home;
    ::setenv("HOME", (root / "home").c_str(), 1);
    fs::create_directories(root / "home");
    // The paths are only worked out here; the files do not exist until a test or the window writes
    // them.
    history_path = root / "home" / ".velkoaidownloader" / "local_history.json";
    preferences_path = history_path.parent_path() / "preferences.json";
    output_dir = root / "out";

    gateway = std::make_shared<FakeServiceGateway>();
    engine = std::make_shared<services::testing::ScriptedEngine>();
    // Two attempts with a sleep that does nothing, so a transient failure is retried without
    // slowing the test.
    manager = std::make_shared<services::DownloadManager>(
        engine, services::DownloadManagerOptions{.transient_attempts = 2, .retry_delays = {0.001}, .sleep = [](double) {}});
    // The key file lies beside the recovery folder, not in it, and both disappear with the
    // temporary directory.
    recovery = std::make_shared<storage::DpapiRecoveryStore>(
        root / "recovery",
        velko::testing::make_file_key_protector(root / "key", std::string(storage::RECOVERY_ENTROPY)));
  }

  void TearDown() override {
    // The window goes first, before the services it uses and while HOME still points at the
    // temporary folder.
    window.reset();
    desktop.reset();
    if (_old_home) {
      ::setenv("HOME", _old_home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Every transfer waits at the returned gate until the test sets it.
  std::shared_ptr<EventFlag> hold_transfers() {
    auto gate = std::make_shared<EventFlag>();
    // The script ignores its arguments, so later transfers stop at the same gate too. It holds the
    // flag by value, which keeps it alive after the test drops its own pointer.
    engine->script = [gate](const std::string&, int) {
      services::testing::ScriptedEngine::Step step;
      step.gate = gate;
      return step;
    };
    return gate;
  }

  // The real services over the scripted gateway and engine.
  std::shared_ptr<runtime::DesktopServices> make_services(std::shared_ptr<storage::RecoveryStore> store = nullptr) {
    // The services are also stored in the fixture, so tests can question the same objects the
    // window uses.
    session = std::make_shared<services::SessionService>(gateway, std::make_shared<storage::MemoryCredentialStore>(),
                                                         services::testing::digest(), "V1.23");
    services::FunctionalTaskService::Options o{.machine_digest = services::testing::digest()};
    // Analyses go through the session service, so they carry whichever credential it holds when
    // they are sent.
    o.analysis_gateway = session;
    o.download_manager = manager;
    o.ticket_endpoint = "https://velko.example/api/downloader/v1/transfers";
    o.client_version = "V1.23";
    // No pause between the requests of a batch, which would only lengthen the tests.
    o.batch_request_spacing_seconds = 0.0;
    o.recovery_store = store ? store : recovery;
    task_service = std::make_shared<services::FunctionalTaskService>(std::move(o));
    return std::make_shared<runtime::DesktopServices>(session, task_service, nullptr);
  }

  MainWindow::Options seams() {
    MainWindow::Options o;
    // The seams capture the fixture and read its fields when called, so answers may still be
    // changed after the window is open. Texts are kept as title, bar, text.
    o.open_url = [this](const QUrl& url) {
      opened.push_back(url);
      return open_result;
    };
    o.ask_yes_no = [this](const QString& title, const QString& text) {
      questions.push_back(title + "|" + text);
      return answer_yes;
    };
    o.show_information = [this](const QString& title, const QString& text) { boxes.push_back(title + "|" + text); };
    o.show_warning = [this](const QString& title, const QString& text) { warnings.push_back(title + "|" + text); };
    o.login_prompt = [this](QWidget*) { return login_answer; };
    return o;
  }

  // A window with the real services; the first turn of the event loop has not run yet.
  MainWindow& open_window(MainWindow::Options o) {
    // Each call builds new services over the same gateway, manager and recovery store, as a
    // restart of the program would.
    desktop = make_services();
    window = std::make_unique<MainWindow>(desktop, std::move(o));
    return *window;
  }
  MainWindow& open_window() { return open_window(seams()); }

  // A window started and restored as a signed-in subscriber.
  MainWindow& signed_in_window(MainWindow::Options o) {
    MainWindow& w = open_window(std::move(o));
    // Must stand between opening and settling: the restore is merely scheduled so far, and it
    // finds the sign-in when the event loop first turns.
    session_signed_in();
    settle();
    return w;
  }
  MainWindow& signed_in_window() { return signed_in_window(seams()); }

  // Signs the session service in directly, so the start-up restore finds the sign-in.
  void session_signed_in() { session->login("user@velko.example", "pw"); }

  MainWindow& demo_window() {
    // With null services the window has no gateway behind it; a test needing an account applies a
    // scenario.
    window = std::make_unique<MainWindow>(nullptr, seams());
    return *window;
  }

  // Runs the event loop until no account call or announcement is left.
  void settle() {
    // The first turn starts what the constructor scheduled.
    QCoreApplication::processEvents();
    // Needs an open window. A timeout is a fatal failure but leaves only this function, so the
    // test body carries on.
    ASSERT_TRUE(wait_until([&] {
      return window->async_call_count() == 0 && !window->account_busy() && !window->announcement_fetch_inflight();
    }));
    // One more turn delivers what the last finished call queued for the window.
    QCoreApplication::processEvents();
  }

  QString notice() const { return window->notice_label->text(); }
  // The role is a dynamic property of the label, for example "muted" or "error".
  QString role() const { return window->notice_label->property("role").toString(); }

  // Declared first and so destroyed last: the folder is removed after the members that may still
  // have files in it.
  QTemporaryDir _dir;
  fs::path root, history_path, preferences_path, output_dir;
  // Held by the base type of the scripted gateways, so a test can assign a subclass and keep using
  // the recording functions.
  std::shared_ptr<FakeServiceGateway> gateway;
  std::shared_ptr<services::testing::ScriptedEngine> engine;
  std::shared_ptr<services::DownloadManager> manager;
  std::shared_ptr<storage::RecoveryStore> recovery;
  std::shared_ptr<services::SessionService> session;
  std::shared_ptr<services::FunctionalTaskService> task_service;
  std::shared_ptr<runtime::DesktopServices> desktop;
  std::unique_ptr<MainWindow> window;

  std::vector<QUrl> opened;
  bool open_result = true;
  std::vector<QString> questions, boxes, warnings;
  bool answer_yes = true;
  // Empty means that the user cancels the sign-in dialog; otherwise address and password, in that
  // order.
  std::optional<std::pair<QString, QString>> login_answer;

 private:
  // Empty when HOME was not set at all, which TearDown() restores by unsetting it rather than
  // setting an empty value.
  std::optional<std::string> _old_home;
};

}  // namespace velko::ui::testing
