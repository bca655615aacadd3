#pragma once

// A local stand-in for the service's downloader API, over real TLS on 127.0.0.1.
//
// It runs tests/support/api_test_service.py (Debian's /usr/bin/python3 with `cryptography`),
// which generates a CA, a server certificate for 127.0.0.1 and an RSA-2048 envelope key pair in
// a fresh temporary folder, opens every sealed request with its private key and seals every
// answer itself, independently of the client's codec. The process lives at most `lifetime` and
// is stopped (by its own pid) when the fixture ends.
//
// Typical use (one service per test suite, `reset()` between tests):
//
//   static velko::test::ApiTestService service;          // or a SetUpTestSuite member
//   auto client = service.make_client();                 // a real VelkoApiClient for it
//   service.script("analyze", {{{"status", 503}, {"error_code", "ANALYSIS_BUSY"}}});
//   client->analyze(...);                                 // gets that answer
//   auto seen = service.requests();                       // what the service received
//
// Answers are scripted per operation ("login", "logout", "bootstrap", "analyze", "resume",
// "release", "announcement"): queued answers are used first, then the operation's default,
// then a valid answer built from the request (signed in exactly when the request carried a
// session token; quota schema 3 unless configure_schema(2)). The directive members are listed
// at the top of api_test_service.py: status, body, body_patch, body_drop, echo_envelope_id,
// error, error_code, schema, plaintext, drop,
// plaintext_raw, nonce, wrong_key, payload, wire, wire_raw(_b64), pad_to, headers, encoding,
// bomb, delay, stall_reading, replay, hang_up, truncate; for the announcement doc, raw,
// content_type.
//
// Each request record holds "operation", "method", "path", "headers" (lower-case names),
// "envelope" (the opened request record: "body", "request_id", ...), "nonce_hex" and
// "problems": the request rules it broke (key sets, schema_version rule, canonical form, digest,
// envelope ids, headers); a well-formed request has none.

#include "app/net/curl_transport.h"
#include "app/api/velko_client.h"
#include "app/runtime/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velko::test {

class ApiTestService {
 public:
  // Starts the service and waits (at most 30 s) until it listens; throws std::runtime_error.
  explicit ApiTestService(std::chrono::seconds lifetime = std::chrono::seconds(900));
  ~ApiTestService();
  ApiTestService(const ApiTestService&) = delete;
  ApiTestService& operator=(const ApiTestService&) = delete;

  int port() const { return _port; }
  std::string base_url() const;                               // https://127.0.0.1:<port>
  const std::filesystem::path& ca_bundle() const { return _ca; }         // PEM of the test CA
  const std::filesystem::path& public_key_path() const { return _key; }  // envelope public key
  const std::filesystem::path& folder() const { return _dir; }

  // Settings for this service: its base URL, 127.0.0.1 as trusted test host, its key file.
  ApiSettings::Options settings_options() const;
  ApiSettings settings() const { return ApiSettings(settings_options()); }
  // A transport that trusts the test CA.
  std::shared_ptr<net::CurlTransport> transport() const;
  // A client for this service; `options.transport` is filled in when left empty.
  std::unique_ptr<api::VelkoApiClient> make_client(api::VelkoApiClientOptions options = {}) const;
  std::unique_ptr<api::VelkoApiClient> make_client(const ApiSettings& settings, api::VelkoApiClientOptions options = {}) const;

  // Queue answers for one operation; they are used in order, one per request.
  void script(const std::string& operation, const std::vector<nlohmann::json>& answers);
  // The answer used once the queue of an operation is empty.
  void set_default(const std::string& operation, const nlohmann::json& answer);
  // Quota schema (2 or 3) of the default answers and of error_code.
  void configure_schema(int schema);
  // Every request received since the start or the last reset, in order.
  std::vector<nlohmann::json> requests();
  // Forgets queues, defaults and requests; schema back to 3.
  void reset();

  // One raw command; returns the reply object. Throws std::runtime_error on no reply in 30 s.
  nlohmann::json command(const nlohmann::json& cmd);

 private:
  std::string read_line(std::chrono::milliseconds timeout);
  void stop();

  std::filesystem::path _dir;
  std::filesystem::path _ca;
  std::filesystem::path _key;
  pid_t _pid = -1;
  int _to_child = -1;
  int _from_child = -1;
  std::string _pending;
  int _port = 0;
};

// A fixture base with one service for the whole suite, reset before each test.
class ApiServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api = new ApiTestService(); }
  static void TearDownTestSuite() {
    delete api;
    api = nullptr;
  }
  void SetUp() override { api->reset(); }

  static inline ApiTestService* api = nullptr;
};

}  // namespace velko::test
