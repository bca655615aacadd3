// The session service against a scripted gateway and a fault-injecting credential store.
// The road through the real API client and a TLS test service is in
// session_service_api_test.cpp.
#include "app/services/session_service.h"

#include <QLoggingCategory>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <sstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/domain/errors.h"
#include "app/domain/event_flag.h"

namespace velko::services {
namespace {

using namespace velko::domain;

// The fixture builds the service with this digest, and the gateway double compares each digest it
// receives against it.
const std::string DIGEST(64, 'd');
const std::string TOKEN_OLD = "tok-old-5d1e";
const std::string TOKEN_NEW = "tok-new-77a0";

// A dash stands for a missing credential, so "bootstrap(-)" is an anonymous request and
// "bootstrap(tok-old-5d1e)" one sent for a session.
std::string shown(const std::optional<SessionCredential>& c) { return c ? c->reveal() : "-"; }

// Only the sign-in flag and the email vary. The rest is fixed filler that the tests here don't
// read.
AccountSnapshot snapshot(bool signed_in) {
  AccountSnapshot s{
      .server_time = OffsetDateTime::from_fields(2026, 12, 19, 8, 0, 0),
      .signed_in = signed_in,
      .display_email = signed_in ? "user@example.com" : "",
      .entitlement = EntitlementSnapshot{.mode = EntitlementMode::NONE, .active = false},
      .quota = QuotaSnapshot(QuotaScope::NONE, 0, 0, 0),
      .permanent_quota = QuotaSnapshot(QuotaScope::NONE, 0, 0, 0),
      .links = FirstPartyLinks{},
  };
  return s;
}

// Records every call in order; each call takes the next scripted outcome for its name.
class ScriptedGateway final : public ports::ServiceGateway {
 public:
  using Outcome = std::function<void()>;  // throws to fail; returns to succeed
  // Calls are written down as text with their arguments, so one comparison checks order, token and
  // arguments together.
  std::vector<std::string> calls;
  // Outcomes queue up per operation name and are used first in, first out. A missing or empty
  // queue means the call succeeds.
  std::map<std::string, std::deque<Outcome>> script;

  // Each use queues one failure for one call. After a single fail_next("bootstrap", ...), the
  // second bootstrap succeeds again.
  void fail_next(const std::string& op, ErrorCode code) {
    script[op].push_back([code] { throw ClientError(code); });
  }
  // The function runs in the middle of the gateway call, so it can do more than throw: tests use
  // it to sign in again or to block on a flag. If it returns, the call goes on as a success.
  void fail_next_with(const std::string& op, std::function<void()> thrower) {
    script[op].push_back(std::move(thrower));
  }
  int count(const std::string& prefix) const {
    int n = 0;
    // rfind with position 0 matches only at the start of the text. "logout" therefore counts
    // sign-outs of whatever token, while "logout(tok-new-77a0)" counts those of one session.
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  LoginSession login(const std::string& email, const std::string& password,
                     const std::string& client_version) override {
    // The call is recorded before its outcome runs, so refused calls show up in the list as well.
    calls.push_back("login(" + email + "," + password + "," + client_version + ")");
    run("login");
    return LoginSession{.credential = SessionCredential(next_token),
                        .expires_at = OffsetDateTime::from_fields(2027, 1, 1)};
  }
  void logout(const SessionCredential& credential) override {
    calls.push_back("logout(" + credential.reveal() + ")");
    run("logout");
  }
  AccountSnapshot bootstrap(const MachineDigest& digest, const std::string& version,
                            const std::optional<SessionCredential>& credential) override {
    calls.push_back("bootstrap(" + check(digest, version) + shown(credential) + ")");
    run("bootstrap");
    // The answer counts as signed in exactly when a credential was sent, so signed_in in a test
    // tells what the service put on the wire.
    return snapshot(credential.has_value());
  }
  AnalysisResult analyze(const std::string& request_id, const MachineDigest& digest,
                         const std::string& material, const std::string& version,
                         const std::optional<SessionCredential>& credential) override {
    calls.push_back("analyze(" + request_id + "," + check(digest, version) + material + "," +
                    shown(credential) + ")");
    run("analyze");
    throw ClientError(ErrorCode::ANALYSIS_BUSY);  // results are covered by the TLS test
  }
  AnalysisResult resume(const std::string& request_id, const MachineDigest& digest,
                        const TransferTicket& ticket, const std::string& version,
                        const std::optional<SessionCredential>& credential) override {
    calls.push_back("resume(" + request_id + "," + check(digest, version) + ticket.reveal() + "," +
                    shown(credential) + ")");
    run("resume");
    // Even with nothing scripted this call ends in ANALYSIS_BUSY, so tests that only look at the
    // recorded arguments expect a throw.
    throw ClientError(ErrorCode::ANALYSIS_BUSY);
  }
  AnalysisRelease release(const std::string& request_id, const MachineDigest& digest,
                          const AnalysisReceipt& receipt,
                          const std::optional<SessionCredential>& credential) override {
    // A release carries no version, so the expected one is filled in and only a wrong digest can
    // produce the marker.
    calls.push_back("release(" + request_id + "," + check(digest, "V1.23") + receipt.reveal() +
                    "," + shown(credential) + ")");
    run("release");
    throw ClientError(ErrorCode::ANALYSIS_BUSY);
  }

  // The token that the next login hands out. It is read after the scripted outcome has run.
  std::string next_token = TOKEN_NEW;

 private:
  // The service's own digest and version, or a marker that the caller's leaked through.
  static std::string check(const MachineDigest& digest, const std::string& version) {
    // A match adds nothing, giving "analyze(req-1,material,...)". A mismatch gives
    // "analyze(req-1,FOREIGN,material,...)", which fails the comparison of the whole text.
    return (digest.reveal() == DIGEST && version == "V1.23") ? "" : "FOREIGN,";
  }
  void run(const std::string& op) {
    auto& queue = script[op];
    if (queue.empty()) return;
    // The outcome leaves the queue before it runs, because it may call the service and so come
    // back here under the same name. Left at the front, a bootstrap outcome that signs in again
    // would be replayed by the bootstrap of that very sign-in, without end.
    Outcome next = std::move(queue.front());
    queue.pop_front();
    next();
  }
};

// Keeps the credential in a plain member and fails on demand. The stored value changes only after
// the fault check, so a failing save or clear leaves the earlier credential in place, and tests
// can tell whether the service cleaned up after it.
class FaultyStore final : public storage::CredentialStore {
 public:
  // Tests set this directly to act as an earlier run that left a credential behind, without the
  // service holding it in memory.
  std::optional<SessionCredential> stored;
  bool fail_load = false, fail_save = false, fail_clear = false;
  bool foreign_failures = false;  // throw something that is no CredentialStorageError
  // These count attempts: they go up before the fault check, so a failed clear still counts as
  // one.
  int loads = 0, saves = 0, clears = 0;
  // Runs inside save, before the credential is kept.
  std::function<void()> on_save;

  std::optional<SessionCredential> load() override {
    ++loads;
    if (fail_load) fail();
    return stored;
  }
  void save(const SessionCredential& credential) override {
    ++saves;
    // Runs while the old value is still stored, which lets a test place another event in the
    // middle of a sign-in.
    if (on_save) on_save();
    if (fail_save) fail();
    stored = credential;
  }
  void clear() override {
    ++clears;
    if (fail_clear) fail();
    stored.reset();
  }
  std::string to_string() const override { return "FaultyStore(<redacted>)"; }

 private:
  // By default the failure has the store's own error type. The flag swaps in a plain runtime_error
  // to test how the service treats errors it doesn't expect from a store.
  [[noreturn]] void fail() const {
    if (foreign_failures) throw std::runtime_error("disk said no");
    throw CredentialStorageError();
  }
};

// Captures what the session service logs.
class LogCapture {
 public:
  LogCapture() {
    // The list outlives each capture because it is static, so messages left by an earlier test
    // have to go before this one starts.
    messages().clear();
    _previous = qInstallMessageHandler(&LogCapture::handle);
  }
  ~LogCapture() { qInstallMessageHandler(_previous); }
  // Qt takes a plain function pointer as handler, with no room for an object, so the messages live
  // in a static list that the static handler can reach.
  static std::vector<std::pair<std::string, std::string>>& messages() {
    static std::vector<std::pair<std::string, std::string>> all;
    return all;
  }

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Only warnings are kept. A message without a category is stored under an empty name, since a
    // std::string must not be built from a null pointer.
    if (type == QtWarningMsg) {
      messages().emplace_back(context.category ? context.category : "", text.toStdString());
    }
  }
  QtMessageHandler _previous;
};

// Compared as a whole with the logged message, so a change of wording in the service has to be
// made here too.
constexpr const char* WARNING_TEXT =
    "Unable to remove a rejected local Velko session; the server rejection remains authoritative";

// Each test gets a fresh gateway, store and service. The test and the service share the two
// doubles, so a fault set through the fixture takes effect on the service's next call. Gateway and
// store must stay declared above the service, because members are built in declaration order and
// the service's constructor is handed both.
class SessionServiceTest : public ::testing::Test {
 protected:
  SessionServiceTest()
      : gateway(std::make_shared<ScriptedGateway>()),
        store(std::make_shared<FaultyStore>()),
        service(gateway, store, MachineDigest(DIGEST), "V1.23") {}

  // Signs in with TOKEN_OLD and forgets the calls it took.
  void sign_in_old() {
    gateway->next_token = TOKEN_OLD;
    service.login("user@example.com", "pw");
    // From here on a further login yields a different token, so a test can tell the old session
    // from the new one.
    gateway->next_token = TOKEN_NEW;
    gateway->calls.clear();
    // Only the counters are reset. The store still contains TOKEN_OLD, just as the service still
    // holds it in memory.
    store->loads = store->saves = store->clears = 0;
  }
  // The credential the service holds in memory, as the next worker request carries it.
  std::string held() {
    // This wipes the recorded calls, so checks on earlier calls have to come before held(). It
    // also makes a real bootstrap call, which would use up a bootstrap failure still waiting in
    // the script.
    gateway->calls.clear();
    service.refresh_account();
    return gateway->calls.at(0);
  }
  // Only ClientError is turned into a code. Other exceptions pass through and fail the test by
  // themselves.
  template <class F>
  ErrorCode code_of(F&& f) {
    try {
      f();
    } catch (const ClientError& e) {
      return e.code();
    }
    // A call that returns normally marks the test as failed. The code returned below is only there
    // to give the function a value.
    ADD_FAILURE() << "no error";
    return ErrorCode::PROTOCOL_ERROR;
  }

  std::shared_ptr<ScriptedGateway> gateway;
  std::shared_ptr<FaultyStore> store;
  SessionService service;
  // Declared last, so the previous message handler is put back before the service is destroyed.
  LogCapture log;
};

TEST_F(SessionServiceTest, RestoreWithNothingStoredIsOneReadAndOneAnonymousBootstrap) {
  const AccountSnapshot s = service.restore();
  EXPECT_FALSE(s.signed_in);
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"bootstrap(-)"});
  EXPECT_EQ(store->loads, 1);
  // An empty store is no failure, so there is nothing to remove. Compare the unreadable store
  // below, where one removal is attempted.
  EXPECT_EQ(store->clears, 0);
}

TEST_F(SessionServiceTest, RestoreTakesTheStoredCredentialIntoMemory) {
  store->stored = SessionCredential(TOKEN_OLD);
  EXPECT_TRUE(service.restore().signed_in);
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"bootstrap(" + TOKEN_OLD + ")"});
  // A refresh doesn't read the store, so the token in this call must come from memory.
  EXPECT_EQ(held(), "bootstrap(" + TOKEN_OLD + ")");

  // With a credential in memory the store is not read again.
  store->loads = 0;
  gateway->calls.clear();
  EXPECT_TRUE(service.restore().signed_in);
  EXPECT_EQ(store->loads, 0);
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"bootstrap(" + TOKEN_OLD + ")"});
}

TEST_F(SessionServiceTest, RestoreDropsAnUnreadableStoredCredentialWithOneWarning) {
  store->fail_load = true;
  // The failed read makes the service try to remove the entry. That removal fails as well, and it
  // is this second failure that produces the single warning.
  store->fail_clear = true;
  store->foreign_failures = true;  // wrapped into CredentialStorageError all the same
  const AccountSnapshot s = service.restore();
  EXPECT_FALSE(s.signed_in);
  EXPECT_EQ(store->clears, 1);
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"bootstrap(-)"});
  // An assertion rather than an expectation, because the next lines index the first message and
  // must not run on an empty list.
  ASSERT_EQ(LogCapture::messages().size(), 1u);
  EXPECT_EQ(LogCapture::messages()[0].first, "app.services.session_service");
  EXPECT_EQ(LogCapture::messages()[0].second, WARNING_TEXT);
}

TEST_F(SessionServiceTest, RestoreAfterAuthRequiredFallsBackToAnonymous) {
  store->stored = SessionCredential(TOKEN_OLD);
  // Only the first bootstrap is refused. The anonymous one that follows finds the queue empty and
  // succeeds.
  gateway->fail_next("bootstrap", ErrorCode::AUTH_REQUIRED);
  EXPECT_FALSE(service.restore().signed_in);
  EXPECT_EQ(gateway->calls,
            (std::vector<std::string>{"bootstrap(" + TOKEN_OLD + ")", "bootstrap(-)"}));
  EXPECT_FALSE(store->stored.has_value());
  EXPECT_EQ(held(), "bootstrap(-)");
  EXPECT_TRUE(LogCapture::messages().empty());
}

TEST_F(SessionServiceTest, RestoreRaisesAccountDisabledAfterDroppingTheSession) {
  sign_in_old();
  gateway->fail_next("bootstrap", ErrorCode::ACCOUNT_DISABLED);
  EXPECT_EQ(code_of([&] { service.restore(); }), ErrorCode::ACCOUNT_DISABLED);
  // Unlike AUTH_REQUIRED, a disabled account is reported to the caller, with no anonymous
  // bootstrap after it.
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"bootstrap(" + TOKEN_OLD + ")"});
  EXPECT_FALSE(store->stored.has_value());
  EXPECT_EQ(held(), "bootstrap(-)");
}

TEST_F(SessionServiceTest, RestoreFailureOfAnotherKindChangesNothing) {
  // Only stored: not taken into memory.
  store->stored = SessionCredential(TOKEN_OLD);
  gateway->fail_next("bootstrap", ErrorCode::NETWORK_UNSTABLE);
  EXPECT_EQ(code_of([&] { service.restore(); }), ErrorCode::NETWORK_UNSTABLE);
  EXPECT_EQ(store->stored, SessionCredential(TOKEN_OLD));
  // A stored credential enters memory only once its bootstrap has succeeded. After a network
  // failure it remains in the store alone, ready for another attempt.
  EXPECT_EQ(held(), "bootstrap(-)");

  // Held in memory: stays, whatever kind of failure.
  sign_in_old();
  // Errors that are no ClientError leave restore unchanged, whereas login turns them into a
  // credential-storage failure.
  gateway->fail_next_with("bootstrap", [] { throw std::runtime_error("boom"); });
  EXPECT_THROW(service.restore(), std::runtime_error);
  gateway->fail_next("bootstrap", ErrorCode::PROTOCOL_ERROR);
  EXPECT_EQ(code_of([&] { service.restore(); }), ErrorCode::PROTOCOL_ERROR);
  EXPECT_EQ(held(), "bootstrap(" + TOKEN_OLD + ")");
  EXPECT_EQ(store->clears, 0);
}

TEST_F(SessionServiceTest, LoginStoresTheCredentialOnlyAfterItsBootstrap) {
  const AccountSnapshot s = service.login("user@example.com", "pw");
  EXPECT_TRUE(s.signed_in);
  // The new token is already used for the bootstrap that belongs to the sign-in.
  EXPECT_EQ(gateway->calls, (std::vector<std::string>{"login(user@example.com,pw,V1.23)",
                                                      "bootstrap(" + TOKEN_NEW + ")"}));
  EXPECT_EQ(store->stored, SessionCredential(TOKEN_NEW));
  EXPECT_EQ(held(), "bootstrap(" + TOKEN_NEW + ")");
}

TEST_F(SessionServiceTest, RefusedLoginLeavesTheHeldSessionAlone) {
  sign_in_old();
  gateway->fail_next("login", ErrorCode::INVALID_CREDENTIALS);
  EXPECT_EQ(code_of([&] { service.login("user@example.com", "wrong"); }),
            ErrorCode::INVALID_CREDENTIALS);
  EXPECT_EQ(gateway->count("bootstrap"), 0);
  // Zero for the sum means that a refused login didn't touch the store in any way.
  EXPECT_EQ(store->loads + store->saves + store->clears, 0);
  EXPECT_EQ(held(), "bootstrap(" + TOKEN_OLD + ")");
}

TEST_F(SessionServiceTest, LoginWhoseBootstrapFailsSignsOutAndLeavesNothing) {
  sign_in_old();
  // The login itself succeeds and yields TOKEN_NEW. Only the account read after it fails, so a
  // session exists at the gateway that has to be signed out again.
  gateway->fail_next("bootstrap", ErrorCode::NETWORK_UNSTABLE);
  gateway->fail_next("logout", ErrorCode::NETWORK_UNSTABLE);  // ignored
  EXPECT_EQ(code_of([&] { service.login("user@example.com", "pw"); }),
            ErrorCode::NETWORK_UNSTABLE);
  EXPECT_EQ(gateway->count("logout(" + TOKEN_NEW + ")"), 1);
  // The session held before is dropped locally too, but no sign-out is sent for it.
  EXPECT_EQ(gateway->count("logout(" + TOKEN_OLD + ")"), 0);
  EXPECT_FALSE(store->stored.has_value());
  EXPECT_EQ(held(), "bootstrap(-)");

  // A bootstrap failure that is no ClientError surfaces as a credential-storage failure.
  gateway->fail_next_with("bootstrap", [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(code_of([&] { service.login("user@example.com", "pw"); }),
            ErrorCode::CREDENTIAL_STORAGE_ERROR);

  // When removing fails during the rollback, that failure is raised instead.
  gateway->fail_next("bootstrap", ErrorCode::ANALYSIS_BUSY);
  store->fail_clear = true;
  EXPECT_EQ(code_of([&] { service.login("user@example.com", "pw"); }),
            ErrorCode::CREDENTIAL_STORAGE_ERROR);
}

TEST_F(SessionServiceTest, LoginWhoseStoringFailsKeepsTheSessionInMemoryOnly) {
  // The failing save leaves this older token in the store, so finding the store empty afterwards
  // proves that the service removed it explicitly.
  store->stored = SessionCredential(TOKEN_OLD);
  store->fail_save = true;
  EXPECT_TRUE(service.login("user@example.com", "pw").signed_in);
  EXPECT_FALSE(store->stored.has_value());  // no older credential outlives the sign-in
  EXPECT_EQ(held(), "bootstrap(" + TOKEN_NEW + ")");
  EXPECT_EQ(gateway->count("logout"), 0);

  // The next start finds nothing stored.
  SessionService next_run(gateway, store, MachineDigest(DIGEST), "V1.23");
  gateway->calls.clear();
  EXPECT_FALSE(next_run.restore().signed_in);
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"bootstrap(-)"});
}

TEST_F(SessionServiceTest, LoginWhoseStoringAndRemovingFailSignsOut) {
  store->fail_save = true;
  // With removal working, a failed save still gives a session held in memory. Once removal fails
  // too, an older credential could stay behind in the store, so the sign-in as a whole is undone
  // and the new token is signed out.
  store->fail_clear = true;
  EXPECT_EQ(code_of([&] { service.login("user@example.com", "pw"); }),
            ErrorCode::CREDENTIAL_STORAGE_ERROR);
  EXPECT_EQ(gateway->count("logout(" + TOKEN_NEW + ")"), 1);
  EXPECT_EQ(held(), "bootstrap(-)");
}

TEST_F(SessionServiceTest, LoginReplacesAnotherHeldSessionWithoutSigningItOut) {
  sign_in_old();
  service.login("other@example.com", "pw");
  // The former token is merely replaced in memory and in the store. The gateway receives no logout
  // for it.
  EXPECT_EQ(gateway->count("logout"), 0);
  EXPECT_EQ(store->stored, SessionCredential(TOKEN_NEW));
  EXPECT_EQ(held(), "bootstrap(" + TOKEN_NEW + ")");
}

TEST_F(SessionServiceTest, LogoutSignsOutRemotelyThenClearsAndReadsAnonymously) {
  sign_in_old();
  EXPECT_FALSE(service.logout().signed_in);
  EXPECT_EQ(gateway->calls,
            (std::vector<std::string>{"logout(" + TOKEN_OLD + ")", "bootstrap(-)"}));
  EXPECT_FALSE(store->stored.has_value());
  EXPECT_EQ(held(), "bootstrap(-)");
}

TEST_F(SessionServiceTest, LogoutWithNothingHeldStillClears) {
  EXPECT_FALSE(service.logout().signed_in);
  // Without a credential there is nothing to sign out remotely, so the anonymous bootstrap is the
  // only request. The store is cleared regardless.
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"bootstrap(-)"});
  EXPECT_EQ(store->clears, 1);

  // An unreadable store counts as nothing held.
  store->fail_load = true;
  gateway->calls.clear();
  EXPECT_FALSE(service.logout().signed_in);
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"bootstrap(-)"});
}

TEST_F(SessionServiceTest, LogoutUsesACredentialThatIsOnlyStored) {
  store->stored = SessionCredential(TOKEN_OLD);
  // The failed restore leaves the token in the store but not in memory, so logout has to read the
  // store to find it.
  gateway->fail_next("bootstrap", ErrorCode::NETWORK_UNSTABLE);
  EXPECT_ANY_THROW(service.restore());
  gateway->calls.clear();
  service.logout();
  EXPECT_EQ(gateway->calls,
            (std::vector<std::string>{"logout(" + TOKEN_OLD + ")", "bootstrap(-)"}));
}

TEST_F(SessionServiceTest, FailedRemoteLogoutKeepsEverything) {
  sign_in_old();
  gateway->fail_next("logout", ErrorCode::NETWORK_UNSTABLE);
  EXPECT_EQ(code_of([&] { service.logout(); }), ErrorCode::NETWORK_UNSTABLE);
  // The remote sign-out comes first, and its failure ends the call before memory or store are
  // changed, so the user can try again with the same session.
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"logout(" + TOKEN_OLD + ")"});
  EXPECT_EQ(store->stored, SessionCredential(TOKEN_OLD));
  EXPECT_EQ(held(), "bootstrap(" + TOKEN_OLD + ")");
}

TEST_F(SessionServiceTest, FailedRemovalAtLogoutIsRaisedBeforeTheAnonymousRead) {
  sign_in_old();
  store->fail_clear = true;
  EXPECT_EQ(code_of([&] { service.logout(); }), ErrorCode::CREDENTIAL_STORAGE_ERROR);
  // The remote sign-out has gone through by now, but the storage failure stops the call before the
  // usual anonymous bootstrap.
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"logout(" + TOKEN_OLD + ")"});
  // Memory lets go of the session even though the store could not be cleared.
  EXPECT_EQ(held(), "bootstrap(-)");
}

TEST_F(SessionServiceTest, AnalysisCallsCarryTheServicesOwnValues) {
  sign_in_old();
  // Digest, version and credential all differ from the service's own. A value passed through would
  // appear below as the FOREIGN marker or as "tok-foreign".
  const MachineDigest foreign(std::string(64, 'f'));
  const std::optional<SessionCredential> other = SessionCredential("tok-foreign");
  EXPECT_ANY_THROW(service.analyze("req-1", foreign, "material", "V9", other));
  EXPECT_ANY_THROW(service.resume("req-2", foreign, TransferTicket("ticket"), "V9", other));
  EXPECT_ANY_THROW(service.release("req-3", foreign, AnalysisReceipt("receipt"), other));
  // The credential may be left out, as on any analysis gateway; the held one goes all the same.
  EXPECT_ANY_THROW(service.analyze("req-4", foreign, "material", "V9"));
  EXPECT_ANY_THROW(service.resume("req-5", foreign, TransferTicket("ticket"), "V9"));
  EXPECT_ANY_THROW(service.release("req-6", foreign, AnalysisReceipt("receipt")));
  // All six calls ended in ANALYSIS_BUSY, and the later ones still carry the old token: that error
  // doesn't cost the session.
  EXPECT_EQ(gateway->calls, (std::vector<std::string>{
                                "analyze(req-1,material," + TOKEN_OLD + ")",
                                "resume(req-2,ticket," + TOKEN_OLD + ")",
                                "release(req-3,receipt," + TOKEN_OLD + ")",
                                "analyze(req-4,material," + TOKEN_OLD + ")",
                                "resume(req-5,ticket," + TOKEN_OLD + ")",
                                "release(req-6,receipt," + TOKEN_OLD + ")",
                            }));
}

TEST_F(SessionServiceTest, WebSessionAddressIsThePageItselfAndSendsNothing) {
  const std::string renew = "https://velko.example/user/renew";
  EXPECT_EQ(service.create_web_session_url("https://velko.example/purchase"),
            "https://velko.example/purchase");  // signed out too
  // Signing in resets the calls and counters, so the checks below cover the signed-in request for
  // the address.
  sign_in_old();
  EXPECT_EQ(service.create_web_session_url(renew), renew);
  EXPECT_TRUE(gateway->calls.empty());
  EXPECT_EQ(store->loads + store->saves + store->clears, 0);
}

TEST_F(SessionServiceTest, RejectionsDropTheSessionOnlyWhenACredentialWasSent) {
  // Signed out: nothing is cleared, nothing is logged.
  gateway->fail_next("analyze", ErrorCode::AUTH_REQUIRED);
  EXPECT_EQ(code_of([&] { service.analyze("r", MachineDigest(DIGEST), "m", "V1.23", {}); }),
            ErrorCode::AUTH_REQUIRED);
  EXPECT_EQ(store->clears, 0);
  EXPECT_TRUE(LogCapture::messages().empty());

  // The operation name picks both the script queue and the service method to call. The last field
  // says whether the refusal must cost the session.
  struct Case {
    std::string op;
    ErrorCode code;
    bool drops;
  };
  const std::vector<Case> cases = {
      {"analyze", ErrorCode::ACCOUNT_DISABLED, true}, {"resume", ErrorCode::AUTH_REQUIRED, true},
      {"release", ErrorCode::AUTH_REQUIRED, true},    {"bootstrap", ErrorCode::AUTH_REQUIRED, true},
      {"analyze", ErrorCode::NETWORK_UNSTABLE, false},
  };
  for (const auto& c : cases) {
    // Each turn signs in afresh, because the case before it may have dropped the session.
    sign_in_old();
    gateway->fail_next(c.op, c.code);
    const ErrorCode raised = code_of([&] {
      if (c.op == "analyze") service.analyze("r", MachineDigest(DIGEST), "m", "V1.23", {});
      if (c.op == "resume") service.resume("r", MachineDigest(DIGEST), TransferTicket("t"), "V1.23", {});
      if (c.op == "release") service.release("r", MachineDigest(DIGEST), AnalysisReceipt("a"), {});
      if (c.op == "bootstrap") service.refresh_account();
    });
    EXPECT_EQ(raised, c.code) << c.op;
    // The sign-in left TOKEN_OLD in the store, so the store must be empty exactly when the case
    // drops the session.
    EXPECT_EQ(store->stored.has_value(), !c.drops) << c.op;
    EXPECT_EQ(held(), c.drops ? "bootstrap(-)" : "bootstrap(" + TOKEN_OLD + ")") << c.op;
  }
}

// A request of an older session answers only after another sign-in: the refusal is about the
// session the request carried, not about the one held now.
TEST_F(SessionServiceTest, ALateRefusalOfAnOlderSessionLeavesTheNewerSignInAlone) {
  // Differs from both other tokens, so the final checks show that the sign-in made during the
  // request is the one that survived.
  const std::string TOKEN_B = "tok-b-31c9";
  struct Case {
    std::string op;
    ErrorCode code;
  };
  // Refresh and restore are methods of the service, not gateway operations. Both reach the gateway
  // as a bootstrap, so their refusal is scripted under that name.
  const std::vector<Case> cases = {
      {"analyze", ErrorCode::AUTH_REQUIRED},   {"analyze", ErrorCode::ACCOUNT_DISABLED},
      {"resume", ErrorCode::AUTH_REQUIRED},    {"release", ErrorCode::ACCOUNT_DISABLED},
      {"refresh", ErrorCode::AUTH_REQUIRED},   {"restore", ErrorCode::AUTH_REQUIRED},
      {"restore", ErrorCode::ACCOUNT_DISABLED}, {"logout", ErrorCode::AUTH_REQUIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + std::string(to_string(c.code)));
    sign_in_old();
    // While the old session's request is on its way, the user signs in again.
    const std::string scripted = c.op == "refresh" || c.op == "restore" ? "bootstrap" : c.op;
    // The second sign-in happens on the same thread, inside the gateway call of the first request.
    // The service therefore must not hold a lock that login needs while a request is out.
    gateway->fail_next_with(scripted, [&] {
      gateway->next_token = TOKEN_B;
      service.login("other@example.com", "pw");
      // A sign-out that went through answers normally; every other call is refused.
      if (c.op != "logout") throw ClientError(c.code);
    });
    // No throw is demanded here, since logout is scripted to succeed. An error that is raised must
    // carry the scripted code.
    try {
      if (c.op == "analyze") service.analyze("r", MachineDigest(DIGEST), "m", "V1.23", {});
      if (c.op == "resume") service.resume("r", MachineDigest(DIGEST), TransferTicket("t"), "V1.23", {});
      if (c.op == "release") service.release("r", MachineDigest(DIGEST), AnalysisReceipt("a"), {});
      if (c.op == "refresh") service.refresh_account();
      if (c.op == "restore") service.restore();
      // The sign-out returns when TOKEN_B is already held, so it must not clear memory or store on
      // behalf of the older session.
      if (c.op == "logout") service.logout();
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
    EXPECT_EQ(store->stored, SessionCredential(TOKEN_B));
    EXPECT_EQ(held(), "bootstrap(" + TOKEN_B + ")");
  }
  EXPECT_TRUE(LogCapture::messages().empty());
}

// The refusal lands while the new sign-in is being kept: neither memory nor the store lose it.
TEST_F(SessionServiceTest, ARefusalArrivingWhileASignInIsStoredLeavesTheSignIn) {
  sign_in_old();
  // The first flag tells that the old request has reached the gateway, the second lets its refusal
  // go.
  EventFlag in_flight, answer;
  gateway->fail_next_with("analyze", [&] {
    in_flight.set();
    answer.wait();
    throw ClientError(ErrorCode::AUTH_REQUIRED);
  });
  std::thread old_request([&] {
    EXPECT_ANY_THROW(service.analyze("r", MachineDigest(DIGEST), "m", "V1.23", {}));
  });
  // By now the request has left with TOKEN_OLD. The wait also keeps the doubles free of races: the
  // gateway has no lock, and the old thread doesn't touch it again after setting the flag.
  in_flight.wait();
  // The refusal is released from within save, before the new token is stored. The hook only sets
  // the flag and doesn't wait for the old request, which may itself have to wait until the sign-in
  // is done.
  store->on_save = [&] { answer.set(); };
  service.login("other@example.com", "pw");
  old_request.join();
  // The hook refers to a flag local to this test, while the store belongs to the fixture and lives
  // longer.
  store->on_save = nullptr;
  EXPECT_EQ(store->stored, SessionCredential(TOKEN_NEW));
  EXPECT_EQ(held(), "bootstrap(" + TOKEN_NEW + ")");
}

TEST_F(SessionServiceTest, FailedRemovalWhileDroppingIsOnlyLogged) {
  sign_in_old();
  store->fail_clear = true;
  gateway->fail_next("analyze", ErrorCode::AUTH_REQUIRED);
  // The caller sees the refusal itself. The storage failure only goes to the log, in contrast to
  // logout, where it is raised.
  EXPECT_EQ(code_of([&] { service.analyze("r", MachineDigest(DIGEST), "m", "V1.23", {}); }),
            ErrorCode::AUTH_REQUIRED);
  ASSERT_EQ(LogCapture::messages().size(), 1u);
  EXPECT_EQ(LogCapture::messages()[0].second, WARNING_TEXT);
  EXPECT_EQ(held(), "bootstrap(-)");
}

TEST_F(SessionServiceTest, RefreshWhileSignedOutNeverReadsTheStore) {
  // The task service finds the refresh on its analysis gateway.
  ports::AnalysisGateway* as_gateway = &service;
  // A cast from one base class to another succeeds only if the object behind the pointer also
  // derives publicly from the target, which is what a caller holding just the gateway depends on.
  EXPECT_NE(dynamic_cast<AccountRefresher*>(as_gateway), nullptr);

  // Placed as bait: a refresh that read the store would send this token instead of going out
  // anonymously.
  store->stored = SessionCredential(TOKEN_OLD);
  EXPECT_FALSE(service.refresh_account().signed_in);
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"bootstrap(-)"});
  EXPECT_EQ(store->loads, 0);
}

TEST_F(SessionServiceTest, TextFormNeverShowsTheSession) {
  EXPECT_EQ(service.repr(), "SessionService(<redacted>)");
  sign_in_old();
  std::ostringstream printed;
  printed << service;
  EXPECT_EQ(printed.str(), "SessionService(<redacted>)");
  // The failing removal forces a warning, so the loop below has a logged message to search for the
  // token and digest.
  store->fail_clear = true;
  gateway->fail_next("analyze", ErrorCode::AUTH_REQUIRED);
  try {
    service.analyze("r", MachineDigest(DIGEST), "m", "V1.23", {});
  } catch (const ClientError& e) {
    EXPECT_EQ(std::string(e.what()).find(TOKEN_OLD), std::string::npos);
  }
  for (const auto& [category, text] : LogCapture::messages()) {
    EXPECT_EQ(text.find(TOKEN_OLD), std::string::npos);
    EXPECT_EQ(text.find(DIGEST), std::string::npos);
  }
}

}  // namespace
}  // namespace velko::services
