/*
 * Exercises the port interfaces through two small fakes: a gateway that logs each call as a line
 * of text, and an engine that answers with the length of the URL. The gateway is called mostly
 * through references to its two base interfaces, so a call without a credential has to travel from
 * the short overload to the override that takes an optional one. Comparing the whole log at the
 * end checks the arguments and the order of the calls together. The engine test covers a call
 * through the base template and the record types it exposes.
 */
#include "app/ports/account_gateway.h"
#include "app/ports/analysis_gateway.h"
#include "app/ports/transfer_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::ports {
namespace {

using namespace velko::domain;

const MachineDigest DIGEST(std::string(64, 'a'));

// The numbers are kept consistent: 13 + 87 = 100.
QuotaSnapshot daily() { return QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 13, 87); }

// Records the calls that reach it; answers with fixed records.
class RecordingGateway final : public ServiceGateway {
 public:
  using AccountGateway::bootstrap;
  using AnalysisGateway::analyze;
  using AnalysisGateway::release;
  using AnalysisGateway::resume;

  // One line per call, oldest first. There is no lock, so the calls have to come from a single
  // thread.
  std::vector<std::string> calls;

  LoginSession login(const std::string& email, const std::string& password, const std::string& version) override {
    calls.push_back("login " + email + " " + password + " " + version);
    return {.credential = SessionCredential("st"), .expires_at = OffsetDateTime::now()};
  }
  void logout(const SessionCredential& credential) override { calls.push_back("logout " + credential.reveal()); }
  AccountSnapshot bootstrap(const MachineDigest&, const std::string& version,
                            const std::optional<SessionCredential>& credential) override {
    // The token itself is logged here, which shows that the right credential arrived. The analysis
    // calls log only whether there was one.
    calls.push_back("bootstrap " + version + " " + (credential ? credential->reveal() : "none"));
    // The answer mirrors the presence of a credential, so the test can tell an anonymous call from
    // its result as well as from the log.
    return {.server_time = OffsetDateTime::now(), .signed_in = credential.has_value()};
  }
  AnalysisResult analyze(const std::string& request_id, const MachineDigest&, const std::string& material,
                         const std::string& version, const std::optional<SessionCredential>& credential) override {
    calls.push_back("analyze " + request_id + " " + material + " " + version + " " + (credential ? "cred" : "none"));
    return result(request_id);
  }
  AnalysisResult resume(const std::string& request_id, const MachineDigest&, const TransferTicket& ticket,
                        const std::string& version, const std::optional<SessionCredential>& credential) override {
    calls.push_back("resume " + request_id + " " + ticket.reveal() + " " + version + " " + (credential ? "cred" : "none"));
    return result(request_id);
  }
  AnalysisRelease release(const std::string& request_id, const MachineDigest&, const AnalysisReceipt& receipt,
                          const std::optional<SessionCredential>& credential) override {
    calls.push_back("release " + request_id + " " + receipt.reveal() + " " + (credential ? "cred" : "none"));
    return {.released = true, .quota = daily(), .display_quota = daily()};
  }

 private:
  // Only the request id varies; the receipt, the ticket and the quotas are the same for analyze
  // and resume.
  static AnalysisResult result(const std::string& request_id) {
    AnalysisResult::Fields f{.request_id = request_id,
                             .analysis_receipt = AnalysisReceipt("rcpt"),
                             .kind = MediaKind::VIDEO,
                             .ticket_expires_at = OffsetDateTime::now(),
                             .quota = daily(),
                             .display_quota = daily()};
    f.videos.emplace_back(VideoCandidate::Fields{.candidate_id = "v", .ticket = TransferTicket("tk")});
    return AnalysisResult(f);
  }
};

TEST(Gateways, CallsWithAndWithoutACredential) {
  RecordingGateway gateway;
  // Both references name the same object, so calls through either interface end up in one log.
  AccountGateway& account = gateway;
  AnalysisGateway& analysis = gateway;
  const SessionCredential credential("st_1");

  account.login("user@example.com", "pw", "V1.23");
  account.logout(credential);
  EXPECT_FALSE(account.bootstrap(DIGEST, "V1.23").signed_in);  // anonymous
  EXPECT_TRUE(account.bootstrap(DIGEST, "V1.23", credential).signed_in);
  analysis.analyze("id-1", DIGEST, "material", "V1.23");
  analysis.analyze("id-2", DIGEST, "material", "V1.23", credential);
  analysis.resume("id-3", DIGEST, TransferTicket("rt"), "V1.23");
  EXPECT_TRUE(analysis.release("id-4", DIGEST, AnalysisReceipt("rc"), credential).released);
  // An override hides the base overloads of the same name. This call with three arguments compiles
  // only because of the using declarations in RecordingGateway.
  gateway.release("id-5", DIGEST, AnalysisReceipt("rc"));  // the convenience overloads on the object itself

  EXPECT_EQ(gateway.calls, (std::vector<std::string>{
                               "login user@example.com pw V1.23",
                               "logout st_1",
                               "bootstrap V1.23 none",
                               "bootstrap V1.23 st_1",
                               "analyze id-1 material V1.23 none",
                               "analyze id-2 material V1.23 cred",
                               "resume id-3 rt V1.23 none",
                               "release id-4 rc cred",
                               "release id-5 rc none",
                           }));
}

struct FakeCommand {
  std::string url;
};
struct FakeResult {
  std::size_t bytes;
};

class CountingEngine final : public TransferEngine<FakeCommand, FakeResult> {
 public:
  FakeResult transfer(const FakeCommand& command) override { return {command.url.size()}; }
};

TEST(TransferEngine, BindsTheEnginesOwnRecords) {
  CountingEngine engine;
  TransferEngine<FakeCommand, FakeResult>& port = engine;
  EXPECT_EQ(port.transfer({"https://x"}).bytes, 9u);
  // These are checked at compile time, so a mismatch stops the build and not just this test.
  static_assert(std::is_same_v<decltype(engine)::Command, FakeCommand>);
  static_assert(std::is_same_v<decltype(engine)::Result, FakeResult>);
}

}  // namespace
}  // namespace velko::ports
