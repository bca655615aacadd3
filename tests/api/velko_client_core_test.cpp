/*
 * Drives the client's generic _post call against a local HTTPS test service and compares what
 * comes back, and what the service saw arrive, with the expected outcome. A test usually scripts
 * one answer for an operation, makes a client, posts a body and reads the result through
 * outcome(), which turns a ClientError into its code as text. One service object is shared by the
 * fixture's tests and reset before each of them, so scripts and recorded requests do not leak.
 * Schema pinning lives in the client instead, which is why tests that depend on it make a new
 * client.
 */
#include "app/api/velko_client.h"

#include "app/net/curl_common.h"

#include "app/domain/errors.h"
#include "support/api_test_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <thread>

#include "app/domain/uuid.h"

namespace velko::api {
namespace {

using domain::ClientError;
using domain::ConfigurationError;
using domain::ErrorCode;
using domain::ProtocolError;
using nlohmann::json;

// Lower-case version-4 form on purpose: the same id in upper case is refused before anything is
// sent.
const std::string REQUEST_ID = "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f";
const std::string DIGEST(64, 'f');

// The outcome of one call as a code: "OK" or the ClientError's code.
template <class F>
std::string outcome(F&& call) {
  // Only ClientError is turned into text. Another exception type leaves the helper and fails the
  // test, so an unexpected throw cannot pass for an expected code.
  try {
    call();
    return "OK";
  } catch (const ClientError& e) {
    return std::string(domain::to_string(e.code()));
  }
}

// Keeps what the client hands to its transport and answers nothing.
class RecordingTransport final : public net::HttpTransport {
 public:
  // The request is copied before failing, so its time-outs can be read afterwards without any
  // network. The client reports the TransportFailed result as NETWORK_UNSTABLE.
  net::HttpResult send(const net::HttpRequest& request, net::HttpResponseSink&) override {
    requests.push_back(request);
    return net::HttpResult::TransportFailed;
  }
  void close() override {}
  std::vector<net::HttpRequest> requests;
};

// Accepts the head and every piece of the body without keeping them, so the sink gives the
// transport no reason to fail.
class DiscardingSink final : public net::HttpResponseSink {
 public:
  bool on_head(const net::HttpResponseHead&) override { return true; }
  bool on_body(std::string_view) override { return true; }
};

// Tests may script answers freely because SetUp resets the service. The service itself is started
// once for the suite and must outlive the clients that the tests create.
class ClientCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new test::ApiTestService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override { service->reset(); }

  static json login_body() { return {{"email", "user@example.com"}, {"password", "pw"}, {"client_version", "V1.23"}}; }
  static json bootstrap_body() {
    return {{"machine_digest", DIGEST}, {"client_version", "V1.23"}, {"platform", "windows"}};
  }
  // The id is a parameter so that body and envelope can carry the same one; the concurrency test
  // needs a different id for each call. No schema_version is set here, because the client adds it.
  static json analyze_body(const std::string& id = REQUEST_ID) {
    return {{"request_id", id}, {"machine_digest", DIGEST}, {"material", "https://v.example.com/s/Ab3"},
            {"client_version", "V1.23"}};
  }
  // The id of the earlier analysis travels in the body as analysis_request_id. Callers pass no
  // envelope id for "resume".
  static json resume_body() {
    return {{"analysis_request_id", REQUEST_ID}, {"machine_digest", DIGEST}, {"recovery_ticket", "rt"},
            {"client_version", "V1.23"}};
  }

  static test::ApiTestService* service;
};
test::ApiTestService* ClientCoreTest::service = nullptr;

TEST_F(ClientCoreTest, SealedRoundTripAgainstTheIndependentService) {
  auto client = service->make_client();
  // The text form shows the host alone, without port, path or key settings.
  EXPECT_EQ(repr(*client), "VelkoApiClient(host='127.0.0.1')");
  const json body = client->_post("login", login_body());
  EXPECT_EQ(body.at("session_token"), "st_9f8e7d6c");

  // The third argument becomes the envelope's request_id. For "analyze" it has to match the id
  // inside the body, which the service echoes in its answer.
  const json analysis = client->_post("analyze", analyze_body(), REQUEST_ID);
  EXPECT_EQ(analysis.at("request_id"), REQUEST_ID);
  EXPECT_EQ(client->quota_schema(), 3);

  // The service checks each request on its own and lists what it dislikes under "problems". An
  // empty list therefore means that a second implementation could open and accept the sealed
  // request.
  const auto seen = service->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_TRUE(r.at("problems").empty()) << r.dump();
  // The marker belongs to quota operations only. Neither body helper sets it, so its absence from
  // login and its value 3 in analyze are both the client's doing.
  EXPECT_FALSE(seen[0].at("envelope").at("body").contains("schema_version"));
  EXPECT_EQ(seen[1].at("envelope").at("body").at("schema_version"), 3);
  EXPECT_EQ(seen[1].at("envelope").at("request_id"), REQUEST_ID);
  // Login was posted without an id, so the client had to make one, and it must be a canonical
  // version-4 UUID.
  EXPECT_TRUE(is_canonical_uuid4(seen[0].at("envelope").at("request_id").get<std::string>()));
  EXPECT_EQ(seen[0].at("headers").at("x-session-key").get<std::string>().size(), 344u);
  EXPECT_EQ(seen[0].at("headers").at("accept-encoding"), "gzip, deflate, br, zstd");
  // The service would take h2 if it were offered; HTTP/1.1 is forced.
  EXPECT_EQ(seen[0].at("headers").at(":alpn"), "http/1.1");
}

// Covers three refusals made before any traffic: an operation name the client does not know, an id
// in upper case, and an id that is present but empty. The last one matters because an empty string
// must not be treated like an omitted id, for which the client would make its own.
TEST_F(ClientCoreTest, UnknownOperationSendsNothing) {
  auto client = service->make_client();
  EXPECT_EQ(outcome([&] { client->_post("purchase", json::object()); }), "PROTOCOL_ERROR");
  EXPECT_EQ(outcome([&] { client->_post("analyze", analyze_body("3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F"),
                                        std::string("3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F")); }),
            "PROTOCOL_ERROR");
  EXPECT_EQ(outcome([&] { client->_post("analyze", analyze_body(), std::string()); }), "PROTOCOL_ERROR");
  EXPECT_TRUE(service->requests().empty());
}

// The first quota answer decides the schema. The client starts by offering 3, gets an answer
// without a marker and stays on 2; when the service later moves to 3, the client refuses its quota
// answers rather than switching in mid-life.
TEST_F(ClientCoreTest, LegacyAnswerPinsSchemaTwoForTheClientsLife) {
  service->configure_schema(2);
  auto client = service->make_client();
  client->_post("bootstrap", bootstrap_body());
  EXPECT_EQ(client->quota_schema(), 2);
  client->_post("analyze", analyze_body(), REQUEST_ID);
  service->configure_schema(3);
  EXPECT_EQ(outcome([&] { client->_post("bootstrap", bootstrap_body()); }), "PROTOCOL_ERROR");
  EXPECT_EQ(outcome([&] { client->_post("release", {{"machine_digest", DIGEST}, {"request_id", REQUEST_ID},
                                                     {"analysis_receipt", "r"}}, REQUEST_ID); }),
            "PROTOCOL_ERROR");
  EXPECT_EQ(client->quota_schema(), 2);
  // Login is no quota operation: it never carries the marker and is not judged by it.
  EXPECT_EQ(outcome([&] { client->_post("login", login_body()); }), "OK");
  const auto seen = service->requests();
  // Five requests: bootstrap, analyze, bootstrap, release and login. The two refused calls are
  // among them, so their refusal comes after sending, not before.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].at("envelope").at("body").at("schema_version"), 3);
  // Starts at 1 because only the very first request is sent before the schema is known. Index 4 is
  // the login, which has no marker under either schema.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].at("envelope").at("body").contains("schema_version")) << i;
  }
}

// Shows which marker values an answer may carry and what each leaves pinned. The number 3 pins 3
// and no marker pins 2, while an explicit 2 is an error because a legacy answer does not name its
// schema. The string "3", true and an object are refused too, so the value is not converted.
TEST_F(ClientCoreTest, QuotaMarkerRules) {
  struct Case {
    json marker;  // null: left out
    bool drop;
    std::string result;
    // Empty means that nothing was pinned: an answer refused for its marker leaves the client
    // undecided.
    std::optional<int> pinned;
  };
  const std::vector<Case> cases = {
      {2, false, "PROTOCOL_ERROR", std::nullopt},
      {"3", false, "PROTOCOL_ERROR", std::nullopt},
      {true, false, "PROTOCOL_ERROR", std::nullopt},
      {json::object(), false, "PROTOCOL_ERROR", std::nullopt},
      // A null marker counts as none: it pins 2, then fails the legacy key set of the parser.
      {nullptr, false, "OK", 2},
      {3, false, "OK", 3},
  };
  for (const auto& c : cases) {
    // A new client for each case, since a pin from the case before would decide the next one.
    auto client = service->make_client();
    json body = {{"revoked", true}, {"schema_version", c.marker}};
    service->script("bootstrap", {{{"body", body}}});
    EXPECT_EQ(outcome([&] { client->_post("bootstrap", bootstrap_body()); }), c.result) << c.marker.dump();
    EXPECT_EQ(client->quota_schema(), c.pinned) << c.marker.dump();
  }
  // A legacy error object answering a new client pins 2 before its code is raised.
  auto client = service->make_client();
  service->script("analyze", {{{"status", 429}, {"error", {{"code", "DAILY_QUOTA_EXHAUSTED"}}}}});
  EXPECT_EQ(outcome([&] { client->_post("analyze", analyze_body(), REQUEST_ID); }), "DAILY_QUOTA_EXHAUSTED");
  EXPECT_EQ(client->quota_schema(), 2);
}

// Shows when the service's own error code reaches the caller and when the answer is a
// PROTOCOL_ERROR instead.
TEST_F(ClientCoreTest, RemoteErrorObjects) {
  struct Case {
    std::string operation;
    json answer;
    std::string result;
  };
  // A well-formed error object wins over the status, so ANALYSIS_BUSY is raised even with status
  // 200. Wrong case, a number, an extra key, a marker on logout and LOCAL_STORAGE_ERROR are all
  // refused. An unknown code becomes NETWORK_UNSTABLE only for "analyze" with 503; the same answer
  // to "resume", or with status 500, is a PROTOCOL_ERROR.
  const std::vector<Case> cases = {
      {"login", {{"status", 200}, {"error", {{"code", "ANALYSIS_BUSY"}}}}, "ANALYSIS_BUSY"},
      {"login", {{"status", 401}, {"error", {{"code", "INVALID_CREDENTIALS"}}}}, "INVALID_CREDENTIALS"},
      {"login", {{"error", {{"code", "LOCAL_STORAGE_ERROR"}}}}, "PROTOCOL_ERROR"},
      {"login", {{"error", {{"code", "analysis_busy"}}}}, "PROTOCOL_ERROR"},
      {"login", {{"error", {{"code", 7}}}}, "PROTOCOL_ERROR"},
      {"login", {{"error", {{"code", "AUTH_REQUIRED"}, {"detail", "x"}}}}, "PROTOCOL_ERROR"},
      {"logout", {{"error", {{"schema_version", 3}, {"code", "AUTH_REQUIRED"}}}}, "PROTOCOL_ERROR"},
      {"analyze", {{"status", 503}, {"error_code", "ANALYSIS_BUSY"}}, "ANALYSIS_BUSY"},
      {"analyze", {{"status", 503}, {"error", {{"schema_version", 3}, {"code", "NO_SUCH_CODE"}}}}, "NETWORK_UNSTABLE"},
      {"resume", {{"status", 503}, {"error", {{"schema_version", 3}, {"code", "NO_SUCH_CODE"}}}}, "PROTOCOL_ERROR"},
      {"analyze", {{"status", 500}, {"error", {{"schema_version", 3}, {"code", "NO_SUCH_CODE"}}}}, "PROTOCOL_ERROR"},
      {"analyze", {{"status", 503}, {"error", {{"code", "ANALYSIS_BUSY"}}}}, "ANALYSIS_BUSY"},
      {"bootstrap", {{"status", 200}, {"error", {{"schema_version", 3}, {"code", "ACCOUNT_DISABLED"}}}}, "ACCOUNT_DISABLED"},
  };
  for (const auto& c : cases) {
    auto client = service->make_client();
    service->script(c.operation, {c.answer});
    const json body = c.operation == "login"       ? login_body()
                      : c.operation == "logout"    ? json{{"session_token", "t"}}
                      : c.operation == "bootstrap" ? bootstrap_body()
                      : c.operation == "resume"    ? resume_body()
                                                   : analyze_body();
    // Only "analyze" is given an id here, the one already in its body. The other operations leave
    // it to the client.
    const auto id = c.operation == "analyze" ? std::optional<std::string>(REQUEST_ID) : std::nullopt;
    EXPECT_EQ(outcome([&] { client->_post(c.operation, body, id); }), c.result) << c.operation << " " << c.answer.dump();
  }
}

TEST_F(ClientCoreTest, HeadAndStatusRules) {
  struct Case {
    std::string operation;
    json answer;
    std::string result;
  };
  // A null header value takes that header out of the answer. The order of checks shows in the
  // "analyze" rows: with 503 a missing X-Encrypted is still a PROTOCOL_ERROR, but once the head is
  // in order, 502, 503 and 504 give NETWORK_UNSTABLE even if the body is HTML. "resume" has no
  // such leniency. The media type is compared without regard to case, blanks or parameters, and
  // 201 is as good as 200.
  const std::vector<Case> cases = {
      {"login", {{"headers", {{"X-Encrypted", nullptr}}}}, "PROTOCOL_ERROR"},
      {"login", {{"headers", {{"X-Encrypted", "1"}}}}, "PROTOCOL_ERROR"},
      {"analyze", {{"status", 503}, {"headers", {{"X-Encrypted", nullptr}}}}, "PROTOCOL_ERROR"},
      {"login", {{"headers", {{"Content-Type", "text/plain"}}}}, "PROTOCOL_ERROR"},
      {"login", {{"headers", {{"Content-Type", nullptr}}}}, "PROTOCOL_ERROR"},
      {"login", {{"headers", {{"Content-Type", " Application/JSON ; charset=utf-8"}}}}, "OK"},
      {"login", {{"status", 201}}, "OK"},
      {"login", {{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:1/elsewhere"}}}}, "PROTOCOL_ERROR"},
      {"login", {{"status", 500}}, "PROTOCOL_ERROR"},
      {"analyze", {{"status", 503}}, "NETWORK_UNSTABLE"},
      {"analyze", {{"status", 502}, {"wire_raw", "<html>bad gateway</html>"}}, "NETWORK_UNSTABLE"},
      {"analyze", {{"status", 504}, {"wire_raw", "{}"}}, "NETWORK_UNSTABLE"},
      {"resume", {{"status", 503}, {"wire_raw", "{}"}}, "PROTOCOL_ERROR"},
      {"login", {{"hang_up", true}}, "NETWORK_UNSTABLE"},
      {"login", {{"truncate", true}}, "NETWORK_UNSTABLE"},
      {"analyze", {{"truncate", true}, {"status", 503}}, "NETWORK_UNSTABLE"},
  };
  for (const auto& c : cases) {
    auto client = service->make_client();
    service->script(c.operation, {c.answer});
    const json body = c.operation == "login" ? login_body() : c.operation == "resume" ? resume_body() : analyze_body();
    const auto id = c.operation == "analyze" ? std::optional<std::string>(REQUEST_ID) : std::nullopt;
    EXPECT_EQ(outcome([&] { client->_post(c.operation, body, id); }), c.result) << c.operation << " " << c.answer.dump();
  }
  // The redirect target was never fetched: exactly one request per case reached the service.
  EXPECT_EQ(service->requests().size(), cases.size());
}

// Works inwards through the layers of an answer, expecting the same PROTOCOL_ERROR at each, so a
// caller cannot tell from the code which check failed.
TEST_F(ClientCoreTest, WireAndEnvelopeRefusals) {
  // The first rows break the outer JSON: a duplicate key, an extra key, a byte order mark, an
  // array. Then come payloads that cannot be opened or belong to another exchange. The last rows
  // open correctly but hold wrong fields, including a type that is merely close, such as true for
  // server_time or "2" for protocol, and a body together with an error.
  const std::vector<json> answers = {
      {{"wire_raw", R"({"payload":"x","payload":"y"})"}},
      {{"wire", {{"payload", "AAAA"}, {"extra", 1}}}},
      {{"wire_raw_b64", "77u/eyJwYXlsb2FkIjoiIn0="}},  // BOM + {"payload":""}
      {{"wire_raw", "[]"}},
      {{"payload", "not base64!"}},
      {{"nonce", "request"}},
      {{"wrong_key", true}},
      {{"replay", true}},
      {{"plaintext", {{"server_time", true}}}},
      {{"plaintext", {{"server_time", 1}}}},
      {{"plaintext", {{"protocol", "2"}}}},
      {{"plaintext", {{"request_digest", std::string(64, '0')}}}},
      {{"plaintext", {{"operation", "logout"}}}},
      {{"plaintext", {{"extra", 1}}}},
      {{"drop", {"product_code"}}},
      {{"plaintext", {{"error", {{"code", "AUTH_REQUIRED"}}}}}},
      {{"plaintext_raw", "{\"protocol\":2, \"protocol\":2}"}},
  };
  // One client serves all rows, because the replayed answer must come from an exchange it has
  // already completed.
  auto client = service->make_client();
  // The first answer feeds the replay case.
  client->_post("login", login_body());
  for (const auto& answer : answers) {
    service->script("login", {answer});
    EXPECT_EQ(outcome([&] { client->_post("login", login_body()); }), "PROTOCOL_ERROR") << answer.dump();
  }
  // The same client still works after every refusal.
  EXPECT_EQ(outcome([&] { client->_post("login", login_body()); }), "OK");
}

// The bound counts bytes after decoding. Padding compresses to far less than its real size, so a
// check on the received bytes alone would let both the oversized body and the bomb through.
TEST_F(ClientCoreTest, ContentCodingsAndTheBodyBound) {
  auto client = service->make_client();
  for (const std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    service->script("login", {{{"encoding", coding}}});
    EXPECT_EQ(outcome([&] { client->_post("login", login_body()); }), "OK") << coding;
    // Exactly twice the limit is read whole; one byte more is refused.
    service->script("login", {{{"encoding", coding}, {"pad_to", 4194304}}});
    EXPECT_EQ(outcome([&] { client->_post("login", login_body()); }), "OK") << coding;
    service->script("login", {{{"encoding", coding}, {"pad_to", 4194305}}});
    EXPECT_EQ(outcome([&] { client->_post("login", login_body()); }), "PROTOCOL_ERROR") << coding;
    // A compression bomb ends at the bound, with bounded memory.
    service->script("login", {{{"encoding", coding}, {"bomb", 64 << 20}}});
    EXPECT_EQ(outcome([&] { client->_post("login", login_body()); }), "PROTOCOL_ERROR") << coding;
  }
  // A body that cannot be decoded counts as a failed transfer, hence NETWORK_UNSTABLE; one that
  // decodes but is too long is a PROTOCOL_ERROR.
  service->script("login", {{{"headers", {{"Content-Encoding", "gzip"}}}}});  // says gzip, is not
  EXPECT_EQ(outcome([&] { client->_post("login", login_body()); }), "NETWORK_UNSTABLE");
}

TEST_F(ClientCoreTest, LargestResponseLimitStillWorks) {
  // Twice the limit bounds the body; with the largest limit that must not overflow.
  auto options = service->settings_options();
  // Doubling 9223372036854775807 does not fit into a signed 64-bit integer. A bound that wrapped
  // to a small or negative value would refuse even this ordinary login answer.
  options.max_response_bytes = std::numeric_limits<std::int64_t>::max();
  auto client = service->make_client(ApiSettings(options));
  EXPECT_EQ(outcome([&] { client->_post("login", login_body()); }), "OK");
}

TEST_F(ClientCoreTest, TimeOutsBoundEachWait) {
  auto options = service->settings_options();
  // The delay of 5 seconds used below lies between the two limits: "resume" gives up after 2
  // seconds, while "analyze" may wait 8 and gets its answer.
  options.timeout_seconds = 2;
  options.analysis_timeout_seconds = 8;
  auto client = service->make_client(ApiSettings(options));
  service->script("resume", {{{"delay", 5}}});
  EXPECT_EQ(outcome([&] { client->_post("resume", resume_body()); }), "NETWORK_UNSTABLE");
  // The same on a reused connection.
  ASSERT_EQ(outcome([&] { client->_post("login", login_body()); }), "OK");
  service->script("resume", {{{"delay", 5}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome([&] { client->_post("resume", resume_body()); }), "NETWORK_UNSTABLE");
  // 4.5 seconds lies above the 2-second limit with room for a slow machine, and below the 5-second
  // delay, so waiting for the answer would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  service->script("analyze", {{{"delay", 5}}});
  EXPECT_EQ(outcome([&] { client->_post("analyze", analyze_body(), REQUEST_ID); }), "OK");

  // "analyze" waits long for its answer only: connecting and writing keep the short bound.
  auto recorder = std::make_shared<RecordingTransport>();
  // The test keeps its own share of the recorder, so the requests stay readable while the client
  // uses it as transport.
  auto recorded = std::make_unique<VelkoApiClient>(ApiSettings(options), VelkoApiClientOptions{.transport = recorder, .clock_ms = {}, .request_id_factory = {}});
  EXPECT_EQ(outcome([&] { recorded->_post("analyze", analyze_body(), REQUEST_ID); }), "NETWORK_UNSTABLE");
  EXPECT_EQ(outcome([&] { recorded->_post("resume", resume_body()); }), "NETWORK_UNSTABLE");
  // Both calls failed in the transport, and two requests for two calls means that neither was
  // tried again.
  ASSERT_EQ(recorder->requests.size(), 2u);
  using std::chrono::milliseconds;
  EXPECT_EQ(recorder->requests[0].connect_timeout, milliseconds(2000));
  EXPECT_EQ(recorder->requests[0].write_timeout, milliseconds(2000));
  EXPECT_EQ(recorder->requests[0].read_timeout, milliseconds(8000));
  EXPECT_EQ(recorder->requests[1].write_timeout, milliseconds(2000));
  EXPECT_EQ(recorder->requests[1].read_timeout, milliseconds(2000));
}

// Calls the transport directly, since only the write bound matters and no sealed envelope is
// needed.
TEST_F(ClientCoreTest, WriteTimeOutEndsARequestThePeerStopsReading) {
  // Far more than the socket buffers hold, so the write stalls once the peer stops reading.
  net::HttpRequest request;
  request.method = "POST";
  request.url = service->base_url() + "/api/downloader/v1/login";
  request.body = std::string(64 << 20, ' ');
  request.connect_timeout = std::chrono::seconds(2);
  // Shortest of the three limits on purpose. Only this one can end the call inside the 4.5 seconds
  // allowed below: the peer stalls for 6 seconds and the read limit is 8.
  request.write_timeout = std::chrono::seconds(1);
  request.read_timeout = std::chrono::seconds(8);
  service->script("login", {{{"stall_reading", 6}}});
  DiscardingSink sink;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(service->transport()->send(request, sink), net::HttpResult::TransportFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

TEST_F(ClientCoreTest, TransportRefusesWhatIsNotTrusted) {
  // The system CA bundle does not know the test CA.
  auto untrusted = std::make_unique<VelkoApiClient>(service->settings());
  EXPECT_EQ(outcome([&] { untrusted->_post("login", login_body()); }), "NETWORK_UNSTABLE");
  EXPECT_EQ(outcome([&] { untrusted->announcement(); }), "NETWORK_UNSTABLE");

  // Nothing listens on this port.
  auto options = service->settings_options();
  options.base_url = "https://127.0.0.1:9";
  auto refused = service->make_client(ApiSettings(options));
  EXPECT_EQ(outcome([&] { refused->_post("login", login_body()); }), "NETWORK_UNSTABLE");
}

TEST_F(ClientCoreTest, ProxyVariablesAreIgnored) {
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // Made after the variables are set, so a client that read them at construction or during the
  // call would go to a port where nobody listens and fail.
  auto client = service->make_client();
  // The result is held back so that the variables are cleared before it is judged; other tests in
  // the same process should not inherit them.
  const std::string result = outcome([&] { client->_post("login", login_body()); });
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(result, "OK");
}

TEST_F(ClientCoreTest, ClosedClientSendsNothing) {
  auto client = service->make_client();
  client->close();
  // Closing twice is allowed and changes nothing. Later calls fail like a network error, without
  // reaching the service.
  client->close();
  EXPECT_EQ(outcome([&] { client->_post("login", login_body()); }), "NETWORK_UNSTABLE");
  EXPECT_EQ(outcome([&] { client->announcement(); }), "NETWORK_UNSTABLE");
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(ClientCoreTest, ConstructionNeedsAUsableKey) {
  auto options = service->settings_options();
  options.public_key_path = service->ca_bundle();  // a certificate, no public key block
  // The unusable key has to be reported while the client is being built, not at the first call,
  // and as a ConfigurationError rather than a ClientError.
  EXPECT_THROW(VelkoApiClient(ApiSettings(options), {.transport = service->transport(), .clock_ms = {}, .request_id_factory = {}}), ConfigurationError);
}

// Six threads share one client and make five calls each. Every call has its own id and must get
// that id back, so answers swapped between threads would lower the count.
TEST_F(ClientCoreTest, ConcurrentCallsDoNotMix) {
  auto client = service->make_client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const std::string id = uuid::uuid4();
        try {
          const json body = client->_post("analyze", analyze_body(id), id);
          if (body.at("request_id") == id) ++ok;
        } catch (...) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

}  // namespace
}  // namespace velko::api

namespace velko::api {
namespace {

// Run alone (ctest runs every test in its own process), so this is the process's first init.
TEST(CurlGlobalInit, DropsTheKeyLogFileBeforeAnyTls) {
  // A random name guarantees that the file does not exist beforehand, so finding it at the end
  // could only mean that TLS keys were written.
  const std::string log = (std::filesystem::temp_directory_path() / ("velko-keylog-" + uuid::uuid4())).string();
  ::setenv("SSLKEYLOGFILE", log.c_str(), 1);
  // The variable is set first and global_init is expected to remove it. If it is still there,
  // initialisation had already happened and this process can no longer show the effect, so the
  // test is skipped.
  ASSERT_TRUE(net::curl::global_init());
  if (std::getenv("SSLKEYLOGFILE") != nullptr) {
    ::unsetenv("SSLKEYLOGFILE");
    GTEST_SKIP() << "libcurl was initialised earlier in this process";
  }
  test::ApiTestService service;
  auto client = service.make_client();
  // Needs a real TLS exchange: without a handshake there would be no keys to log, and the missing
  // file would mean nothing.
  EXPECT_NO_THROW(client->announcement());
  EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace velko::api
