/*
 * Exercises the client's typed methods, from login to announcement, against the same kind of local
 * test service. The tests check both directions: the exact bodies and ids that each method sends,
 * and how answers become domain objects or error codes. Bad arguments must be refused before
 * anything is sent, bad answers after. The service is shared and reset before each test, and each
 * test gets a new client, so a schema pinned by one test does not affect the next.
 */
#include "app/api/velko_client.h"

#include "app/domain/errors.h"
#include "app/domain/uuid.h"
#include "support/api_test_service.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace velko::api {
namespace {

using domain::AnalysisReceipt;
using domain::ClientError;
using domain::MachineDigest;
using domain::SessionCredential;
using domain::TransferTicket;
using nlohmann::json;

const std::string VERSION = "V1.23";
const std::string REQUEST_ID = "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f";
// Wrapped in its domain type; reveal() gives back the plain 64 characters when a sent body is
// compared.
const MachineDigest DIGEST(std::string(64, 'a'));

// In C++20 a u8 literal consists of char8_t and does not convert to std::string, hence the cast.
// The text ends at the first NUL, so cases with an embedded NUL are built with an explicit length
// instead.
std::string utf8(const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); }
// The string constructor can repeat only a single char, whereas one Chinese character takes three
// bytes in UTF-8.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

template <class F>
std::string outcome(F&& call) {
  // Exceptions other than ClientError pass through and fail the test.
  try {
    call();
    return "OK";
  } catch (const ClientError& e) {
    return std::string(domain::to_string(e.code()));
  }
}

// A recovery ticket is a TransferTicket, never a receipt: the wrong kind does not compile.
static_assert(!std::is_invocable_v<decltype(static_cast<domain::AnalysisResult (VelkoApiClient::*)(
                                       const std::string&, const MachineDigest&, const TransferTicket&,
                                       const std::string&, const std::optional<SessionCredential>&)>(
                                       &VelkoApiClient::resume)),
                                   VelkoApiClient&, std::string, MachineDigest, AnalysisReceipt, std::string,
                                   std::optional<SessionCredential>>);

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new test::ApiTestService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    service->reset();
    // Made after the reset, so the client starts against a service in its default state and with
    // no schema pinned.
    client = service->make_client();
  }

  // Gives the opened body of the latest request, or a null value if none arrived. The latest
  // request must be a sealed one, since the lookup throws where there is no envelope.
  json last_body() {
    const auto seen = service->requests();
    return seen.empty() ? json() : seen.back().at("envelope").at("body");
  }

  static test::ApiTestService* service;
  std::unique_ptr<VelkoApiClient> client;
};
test::ApiTestService* ClientTest::service = nullptr;

TEST_F(ClientTest, TheWholeRoadSignedIn) {
  // Calls go through the gateway interface, so the test also covers the signatures that the rest
  // of the program relies on.
  ports::ServiceGateway& gateway = *client;
  // Values flow from step to step: the credential from login signs the later calls, and the
  // receipt from analyze is what release hands back.
  const auto session = gateway.login("user@example.com", "pw", VERSION);
  const SessionCredential& token = session.credential;
  EXPECT_EQ(token.reveal(), "st_9f8e7d6c");

  const auto account = gateway.bootstrap(DIGEST, VERSION, token);
  EXPECT_TRUE(account.signed_in);
  EXPECT_EQ(account.subject_id, "10086");

  const auto analysis = gateway.analyze(REQUEST_ID, DIGEST, "x https://a.example/1", VERSION, token);
  EXPECT_EQ(analysis.request_id(), REQUEST_ID);
  EXPECT_EQ(analysis.videos().size(), 2u);

  const auto released = gateway.release(REQUEST_ID, DIGEST, analysis.analysis_receipt(), token);
  EXPECT_TRUE(released.released);

  const auto resumed = gateway.resume(REQUEST_ID, DIGEST, TransferTicket("rt_77aa"), VERSION, token);
  EXPECT_EQ(resumed.request_id(), REQUEST_ID);

  gateway.logout(token);
  EXPECT_EQ(client->announcement(), utf8(u8"系统公告"));

  const auto seen = service->requests();
  ASSERT_EQ(seen.size(), 7u);
  for (const auto& r : seen) EXPECT_TRUE(r.at("problems").empty()) << r.dump();
  const std::vector<std::string> order = {"login", "bootstrap", "analyze", "release", "resume", "logout", "announcement"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(seen[i].at("operation"), order[i]);
  // Bodies are compared whole, so an extra field fails as surely as a missing one. Login has no
  // marker, while bootstrap and release carry schema_version 3.
  EXPECT_EQ(seen[0].at("envelope").at("body"),
            (json{{"email", "user@example.com"}, {"password", "pw"}, {"client_version", VERSION}}));
  EXPECT_EQ(seen[1].at("envelope").at("body"), (json{{"machine_digest", DIGEST.reveal()}, {"client_version", VERSION},
                                                      {"platform", "windows"}, {"session_token", "st_9f8e7d6c"},
                                                      {"schema_version", 3}}));
  EXPECT_EQ(seen[3].at("envelope").at("body"), (json{{"machine_digest", DIGEST.reveal()}, {"request_id", REQUEST_ID},
                                                      {"analysis_receipt", "rcpt_5b1e9a"}, {"session_token", "st_9f8e7d6c"},
                                                      {"schema_version", 3}}));
  // Release goes out under the id of the analysis it releases. Resume is a new request with an
  // envelope id of its own and names the old analysis inside the body.
  EXPECT_EQ(seen[3].at("envelope").at("request_id"), REQUEST_ID);
  EXPECT_NE(seen[4].at("envelope").at("request_id"), REQUEST_ID);
  EXPECT_EQ(seen[4].at("envelope").at("body").at("analysis_request_id"), REQUEST_ID);
  EXPECT_EQ(seen[5].at("envelope").at("body"), (json{{"session_token", "st_9f8e7d6c"}}));
  // The announcement is a plain request: no encryption header and no session key.
  EXPECT_FALSE(seen[6].at("headers").contains("x-encrypted"));
  EXPECT_FALSE(seen[6].at("headers").contains("x-session-key"));
}

TEST_F(ClientTest, AnonymousAndLegacyRoads) {
  const auto anonymous = client->bootstrap(DIGEST, VERSION);
  EXPECT_FALSE(anonymous.signed_in);
  // Without a credential the field is left out altogether, not sent as null or empty.
  EXPECT_FALSE(last_body().contains("session_token"));
  const auto analysis = client->analyze(REQUEST_ID, DIGEST, "m", VERSION);
  EXPECT_EQ(analysis.permanent_quota().scope(), domain::QuotaScope::NONE);

  service->configure_schema(2);
  // A second client is needed because the first has already settled on schema 3 and would refuse
  // legacy answers.
  auto legacy = service->make_client();
  const auto account = legacy->bootstrap(DIGEST, VERSION, SessionCredential("t"));
  EXPECT_EQ(account.permanent_quota.scope(), domain::QuotaScope::NONE);
  const auto result = legacy->analyze(REQUEST_ID, DIGEST, "m", VERSION, SessionCredential("t"));
  // A legacy answer has one quota, which has to serve as the displayed one as well.
  EXPECT_EQ(result.quota(), result.display_quota());
  EXPECT_FALSE(last_body().contains("schema_version"));
  EXPECT_TRUE(legacy->release(REQUEST_ID, DIGEST, AnalysisReceipt("r")).released);

  // A signed-in answer to an anonymous request is refused.
  service->configure_schema(3);
  service->script("bootstrap", {{{"body", {{"schema_version", 3}}}}});
  EXPECT_EQ(outcome([&] { client->bootstrap(DIGEST, VERSION); }), "PROTOCOL_ERROR");
}

TEST_F(ClientTest, ArgumentChecksSendNothing) {
  const SessionCredential token("t");
  struct Case {
    const char* what;
    // Deferred, so that the loop can reset the service before the call runs.
    std::function<void()> call;
    // True means only that the arguments passed the checks and a request went out. What the
    // service answered is not judged for those rows.
    bool sent;
  };
  // Limits are tested in pairs around the edge. For email, 253 letters plus "@b" make 255 and
  // pass, and 254 make 256 and fail; a version may have 64 characters, a password 128. Ids must be
  // lower case and without braces. Resume accepts a version-1 id, as its last row shows, because
  // that id goes into the body and not into the envelope.
  const std::vector<Case> cases = {
      {"email of 2", [&] { client->login("a@", "pw", VERSION); }, false},
      {"email of 3", [&] { client->login("a@b", "pw", VERSION); }, true},
      {"email of 255", [&] { client->login(std::string(253, 'a') + "@b", "pw", VERSION); }, true},
      {"email of 256", [&] { client->login(std::string(254, 'a') + "@b", "pw", VERSION); }, false},
      {"email without @", [&] { client->login("user.example.com", "pw", VERSION); }, false},
      {"email with blanks", [&] { client->login(" a@b ", "pw", VERSION); }, true},
      {"email with NUL", [&] { client->login(std::string("a@b\0", 4), "pw", VERSION); }, false},
      {"bad email and version", [&] { client->login("a", "pw", ""); }, false},
      {"empty password", [&] { client->login("a@b", "", VERSION); }, false},
      {"password of 129", [&] { client->login("a@b", std::string(129, 'p'), VERSION); }, false},
      {"password of 128", [&] { client->login("a@b", std::string(128, 'p'), VERSION); }, true},
      {"password with NUL", [&] { client->login("a@b", std::string("p\0q", 3), VERSION); }, false},
      {"empty version", [&] { client->bootstrap(DIGEST, ""); }, false},
      {"version with dot first", [&] { client->bootstrap(DIGEST, ".1"); }, false},
      {"version with blank", [&] { client->bootstrap(DIGEST, "V1 23"); }, false},
      {"version of 65", [&] { client->bootstrap(DIGEST, "V" + std::string(64, '1')); }, false},
      {"version of 64", [&] { client->bootstrap(DIGEST, "V" + std::string(63, '1')); }, true},
      {"material of 20001", [&] { client->analyze(REQUEST_ID, DIGEST, std::string(20001, 'm'), VERSION); }, false},
      {"empty material", [&] { client->analyze(REQUEST_ID, DIGEST, "", VERSION); }, false},
      {"material with NUL", [&] { client->analyze(REQUEST_ID, DIGEST, std::string("m\0", 2), VERSION); }, false},
      {"analyze upper-case id",
       [&] { client->analyze("3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F", DIGEST, "m", VERSION); }, false},
      {"release id of 65", [&] { client->release(std::string(65, 'a'), DIGEST, AnalysisReceipt("r"), token); }, false},
      {"release non-uuid id", [&] { client->release("abc", DIGEST, AnalysisReceipt("r"), token); }, false},
      {"resume upper-case id",
       [&] { client->resume("3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F", DIGEST, TransferTicket("t"), VERSION); }, false},
      {"resume braced id",
       [&] { client->resume("{3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f}", DIGEST, TransferTicket("t"), VERSION); }, false},
      {"resume ticket of 8193",
       [&] { client->resume(REQUEST_ID, DIGEST, TransferTicket(std::string(8193, 't')), VERSION); }, false},
      {"resume version-1 id",
       [&] { client->resume("3f2c6f0e-8a1b-1c3d-9e4f-5a6b7c8d9e0f", DIGEST, TransferTicket("t"), VERSION); }, true},
  };
  for (const auto& c : cases) {
    // Clears the requests of the row before, since any recorded request counts as sent.
    service->reset();
    const std::string result = outcome(c.call);
    const bool sent = !service->requests().empty();
    EXPECT_EQ(sent, c.sent) << c.what;
    // A refused argument has the same code as a bad answer, so the code alone would not show that
    // nothing was sent. Both are checked.
    if (!c.sent) {
      EXPECT_EQ(result, "PROTOCOL_ERROR") << c.what;
    }
  }
  // 20000 Chinese characters (60000 bytes) are within the limit.
  service->reset();
  // The limit counts characters, not bytes: 20000 times three bytes is 60000, well over 20000, and
  // still passes.
  EXPECT_EQ(outcome([&] { client->analyze(REQUEST_ID, DIGEST, repeat(utf8(u8"界"), 20000), VERSION); }), "OK");
}

TEST_F(ClientTest, AnswersMustEchoTheRightIds) {
  // A resume answer must carry the resumed analysis's id, not the envelope's fresh one.
  service->script("resume", {{{"echo_envelope_id", true}}});
  EXPECT_EQ(outcome([&] { client->resume(REQUEST_ID, DIGEST, TransferTicket("t"), VERSION); }), "PROTOCOL_ERROR");
  // The id is compared exactly, so the same UUID in upper case is not an echo.
  service->script("analyze", {{{"body_patch", {{"request_id", "3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F"}}}}});
  EXPECT_EQ(outcome([&] { client->analyze(REQUEST_ID, DIGEST, "m", VERSION); }), "PROTOCOL_ERROR");
  service->script("analyze", {{{"body_patch", {{"kind", "image"}}}}});
  EXPECT_EQ(outcome([&] { client->analyze(REQUEST_ID, DIGEST, "m", VERSION); }), "PROTOCOL_ERROR");
  // A missing title is tolerated and read as empty, unlike a wrong id or kind, which makes the
  // whole answer invalid.
  service->script("analyze", {{{"body_drop", {"title"}}}});
  EXPECT_EQ(client->analyze(REQUEST_ID, DIGEST, "m", VERSION).title(), "");
}

TEST_F(ClientTest, ServiceErrorsBecomeClientErrors) {
  service->script("login", {{{"status", 401}, {"error_code", "INVALID_CREDENTIALS"}}});
  EXPECT_EQ(outcome([&] { client->login("a@b", "pw", VERSION); }), "INVALID_CREDENTIALS");
  // A logout answer that says revoked is false is no success: the caller gets an error instead of
  // believing that the session has ended.
  service->script("logout", {{{"body", {{"revoked", false}}}}});
  EXPECT_EQ(outcome([&] { client->logout(SessionCredential("t")); }), "PROTOCOL_ERROR");
  service->script("analyze", {{{"status", 503}, {"error_code", "ANALYSIS_BUSY"}}});
  EXPECT_EQ(outcome([&] { client->analyze(REQUEST_ID, DIGEST, "m", VERSION); }), "ANALYSIS_BUSY");
  service->script("release", {{{"status", 410}, {"error_code", "TICKET_EXPIRED"}}});
  EXPECT_EQ(outcome([&] { client->release(REQUEST_ID, DIGEST, AnalysisReceipt("r")); }), "TICKET_EXPIRED");
}

TEST_F(ClientTest, Announcement) {
  struct Case {
    json directive;
    // The mark keeps the two kinds apart, because an empty string is itself a valid announcement
    // text.
    std::string result;  // the text, or the error code after "!"
  };
  // Blanks after a JSON document are legal, so padding brings it to exactly 16384 bytes without
  // changing its meaning. One more blank makes 16385 and is refused, also when zstd makes the
  // transfer small: the bound applies to the decoded size.
  const std::string sixteen_k = [] {
    std::string doc = R"({"id": 1, "content": "a", "updated_at": null})";
    return doc + std::string(16384 - doc.size(), ' ');
  }();
  // Runs of white space become one blank and the ends are trimmed. U+3000 counts as white space,
  // but U+200B and U+FEFF are kept. The 1000-character limit applies before that: 1001 blanks are
  // refused although they would shrink to nothing. Any status here other than 200 gives
  // NETWORK_UNSTABLE, even with a wrong content type, so status is judged first. The id must be a
  // non-negative integer, which excludes 1.0, true and "1"; updated_at must be present, but may be
  // null or free text of up to 64 characters.
  const std::vector<Case> cases = {
      {{{"doc", {{"id", 12}, {"content", utf8(u8"  系统公告：\n  新版本已上线  ")}, {"updated_at", nullptr}}}},
       utf8(u8"系统公告： 新版本已上线")},
      {{{"doc", {{"id", 12}, {"content", utf8(u8"  系统公告：\n  新版本已上线  ")}, {"updated_at", nullptr}}},
        {"encoding", "gzip"}},
       utf8(u8"系统公告： 新版本已上线")},
      {{{"doc", {{"id", 0}, {"content", ""}, {"updated_at", "whenever"}}}, {"encoding", "br"}}, ""},
      {{{"doc", {{"id", 0}, {"content", utf8(u8"\u200b\ufeffa\u3000b")}, {"updated_at", nullptr}}}},
       utf8(u8"\u200b\ufeffa b")},
      {{{"doc", {{"id", 1}, {"content", std::string(1000, 'c')}, {"updated_at", std::string(64, 'u')}}}},
       std::string(1000, 'c')},
      {{{"raw", sixteen_k}}, "a"},
      {{{"raw", sixteen_k + " "}}, "!PROTOCOL_ERROR"},
      {{{"raw", sixteen_k + " "}, {"encoding", "zstd"}}, "!PROTOCOL_ERROR"},
      {{{"bomb", 64 << 20}, {"encoding", "gzip"}}, "!PROTOCOL_ERROR"},
      {{{"content_type", "Application/JSON; charset=utf-8"}}, utf8(u8"系统公告")},
      {{{"content_type", "text/plain"}}, "!PROTOCOL_ERROR"},
      {{{"content_type", nullptr}}, "!PROTOCOL_ERROR"},
      {{{"status", 404}}, "!NETWORK_UNSTABLE"},
      {{{"status", 500}, {"content_type", "text/html"}}, "!NETWORK_UNSTABLE"},
      {{{"status", 204}}, "!NETWORK_UNSTABLE"},
      {{{"status", 301}, {"headers", {{"Location", "/api/client/v382/announcement"}}}}, "!NETWORK_UNSTABLE"},
      {{{"hang_up", true}}, "!NETWORK_UNSTABLE"},
      {{{"truncate", true}}, "!NETWORK_UNSTABLE"},
      {{{"doc", {{"id", 1}, {"content", std::string(1001, ' ')}, {"updated_at", nullptr}}}}, "!PROTOCOL_ERROR"},
      {{{"doc", {{"id", 1}, {"content", std::string("a\0b", 3)}, {"updated_at", nullptr}}}}, "!PROTOCOL_ERROR"},
      {{{"doc", {{"id", -1}, {"content", "a"}, {"updated_at", nullptr}}}}, "!PROTOCOL_ERROR"},
      {{{"doc", {{"id", true}, {"content", "a"}, {"updated_at", nullptr}}}}, "!PROTOCOL_ERROR"},
      {{{"raw", R"({"id": 1.0, "content": "a", "updated_at": null})"}}, "!PROTOCOL_ERROR"},
      {{{"doc", {{"id", "1"}, {"content", "a"}, {"updated_at", nullptr}}}}, "!PROTOCOL_ERROR"},
      {{{"doc", {{"id", 1}, {"content", "a"}, {"updated_at", std::string(65, 'u')}}}}, "!PROTOCOL_ERROR"},
      {{{"doc", {{"id", 1}, {"content", "a"}, {"updated_at", 5}}}}, "!PROTOCOL_ERROR"},
      {{{"doc", {{"id", 1}, {"content", "a"}, {"updated_at", nullptr}, {"extra", 1}}}}, "!PROTOCOL_ERROR"},
      {{{"doc", {{"id", 1}, {"content", "a"}}}}, "!PROTOCOL_ERROR"},
      {{{"raw", R"({"id": 1, "content": "a", "content": "b", "updated_at": null})"}}, "!PROTOCOL_ERROR"},
      {{{"raw", R"([{"id": 1, "content": "a", "updated_at": null}])"}}, "!PROTOCOL_ERROR"},
      {{{"raw_b64", "77u/eyJpZCI6IDEsICJjb250ZW50IjogImEiLCAidXBkYXRlZF9hdCI6IG51bGx9"}}, "!PROTOCOL_ERROR"},
      {{{"raw_b64", "eyJpZCI6IDEsICJjb250ZW50IjogIv8iLCAidXBkYXRlZF9hdCI6IG51bGx9"}}, "!PROTOCOL_ERROR"},
  };
  // The same client runs through all rows, so a refused announcement must not spoil the next one.
  for (const auto& c : cases) {
    service->script("announcement", {c.directive});
    std::string text;
    const std::string result = outcome([&] { text = client->announcement(); });
    if (c.result.starts_with("!")) {
      // The document is cut to 120 characters in failure messages, because some rows hold 16
      // kilobytes of padding.
      EXPECT_EQ(result, c.result.substr(1)) << c.directive.dump().substr(0, 120);
    } else {
      // The outcome is checked before the text, so a failed call shows its error code and not just
      // an empty string.
      EXPECT_EQ(result, "OK") << c.directive.dump().substr(0, 120);
      EXPECT_EQ(text, c.result) << c.directive.dump().substr(0, 120);
    }
  }
}

}  // namespace
}  // namespace velko::api
