// The session service as the task service's analysis gateway while the signed-in account
// changes under a running task: what each request of the task carries.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/services/session_service.h"
#include "app/services/task_service.h"
#include "task_service_fixture.h"

namespace velko::services::testing {
namespace {

using domain::SessionCredential;

std::string email_of(const std::string& token) { return token.substr(0, token.rfind('#')); }

// Signs in any e-mail with a new token each time ("<email>#<n>"), reads the account the token
// belongs to, and records which token every analysis request of a task carried. The first
// analysis can be held until `analysis_gate` opens.
class AccountsGateway final : public ports::ServiceGateway {
 public:
  struct Request {
    std::string op;
    std::string request_id;
    std::string token;  // "-" for none
  };

  domain::LoginSession login(const std::string& email, const std::string&, const std::string&) override {
    std::lock_guard lock(_mutex);
    return domain::LoginSession{.credential = SessionCredential(email + "#" + std::to_string(++_logins)),
                                .expires_at = OffsetDateTime::from_fields(2027, 1, 1)};
  }
  void logout(const SessionCredential&) override {}
  domain::AccountSnapshot bootstrap(const domain::MachineDigest&, const std::string&,
                                    const std::optional<SessionCredential>& credential) override {
    domain::AccountSnapshot snapshot;
    snapshot.quota = daily_quota(50);
    if (!credential) return snapshot;
    snapshot.signed_in = true;
    snapshot.display_email = email_of(credential->reveal());
    snapshot.subject_id = "subject-" + snapshot.display_email;
    return snapshot;
  }
  AnalysisResult analyze(const std::string& request_id, const domain::MachineDigest&, const std::string&,
                         const std::string&, const std::optional<SessionCredential>& credential) override {
    const bool first = note("analyze", request_id, credential) == 1;
    if (first && hold_analysis) {
      analysis_entered->set();
      analysis_gate->wait_for(20s);
    }
    return analysis_of(request_id, {video("v1")});
  }
  AnalysisResult resume(const std::string& request_id, const domain::MachineDigest&, const domain::TransferTicket&,
                        const std::string&, const std::optional<SessionCredential>& credential) override {
    note("resume", request_id, credential);
    return analysis_of(request_id, {video("v1")});
  }
  AnalysisRelease release(const std::string& request_id, const domain::MachineDigest&, const domain::AnalysisReceipt&,
                          const std::optional<SessionCredential>& credential) override {
    note("release", request_id, credential);
    return AnalysisRelease{.released = true, .quota = daily_quota(50), .display_quota = daily_quota(50)};
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }

  bool hold_analysis = false;
  std::shared_ptr<EventFlag> analysis_entered = std::make_shared<EventFlag>();
  std::shared_ptr<EventFlag> analysis_gate = std::make_shared<EventFlag>();

 private:
  std::size_t note(const std::string& op, const std::string& request_id,
                   const std::optional<SessionCredential>& credential) {
    std::lock_guard lock(_mutex);
    _requests.push_back({op, request_id, credential ? credential->reveal() : "-"});
    return _requests.size();
  }

  mutable std::mutex _mutex;
  int _logins = 0;
  std::vector<Request> _requests;
};

class SessionAccountChangeTest : public TaskServiceTest {};

TEST_F(SessionAccountChangeTest, AnotherAccountsSignInStopsTheLastAccountsTaskBeforeItsCredentialIsUsed) {
  struct Case {
    const char* name;
    bool held_in_analysis;  // else held in the stage pause just before it
    std::string signing_in;
    bool keeps_running;
  };
  const std::vector<Case> cases = {
      {"another account, task inside its analysis", true, "b@example.com", false},
      {"another account, task just before its analysis", false, "b@example.com", false},
      {"same account again, task inside its analysis", true, "a@example.com", true},
      {"same account again, task just before its analysis", false, "a@example.com", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto accounts = std::make_shared<AccountsGateway>();
    accounts->hold_analysis = c.held_in_analysis;
    auto session = std::make_shared<SessionService>(accounts, std::make_shared<storage::MemoryCredentialStore>(),
                                                    digest(), "V1.23");
    auto stage_entered = std::make_shared<EventFlag>();
    auto stage_gate = std::make_shared<EventFlag>();
    auto o = options();
    o.analysis_gateway = session;
    o.ai_stage_delay_seconds = [] { return 0.0; };
    o.ai_stage_wait = [stage_entered, stage_gate](double) {
      stage_entered->set();
      stage_gate->wait_for(20s);
    };
    if (c.held_in_analysis) stage_gate->set();
    auto service = make_service(std::move(o));
    // Wired as the composition wires it; the window is not involved.
    session->set_before_account_change(
        [&service](const domain::AccountSnapshot& next) { service->change_recovery_account(next); });

    session->login("a@example.com", "pw");
    const auto created = service->create_tasks("素材 https://v.example.com/clip0", output_dir);
    ASSERT_EQ(created.size(), 1u);
    const std::string id = created[0].id;
    service->start_all(created);
    ASSERT_TRUE((c.held_in_analysis ? accounts->analysis_entered : stage_entered)->wait_for(20s));

    // As the window runs it: on a thread of its own.
    std::thread sign_in([&] { session->login(c.signing_in, "pw"); });
    sign_in.join();
    accounts->analysis_gate->set();
    stage_gate->set();
    ASSERT_TRUE(service->wait_for_idle(20.0));

    for (const AccountsGateway::Request& r : accounts->requests()) {
      if (r.request_id == id) EXPECT_EQ(email_of(r.token), "a@example.com") << r.op << " carried " << r.token;
    }
    const DownloadTask task = live(*service, id);
    if (c.keeps_running) {
      EXPECT_EQ(task.status, TaskStatus::COMPLETED);
      EXPECT_FALSE(store->holds(id));
    } else {
      EXPECT_EQ(task.status, TaskStatus::FAILED);
      EXPECT_TRUE(task.can_retry);
      EXPECT_TRUE(store->holds(id));  // still the first account's to continue
      EXPECT_EQ(service->recovery_owner(), domain::RecoveryOwner::user("subject-" + c.signing_in));
    }
    service->shutdown(true);
    real_store->clear();
  }
}

}  // namespace
}  // namespace velko::services::testing
