#pragma once

// The one client of the service's downloader API. Every account and analysis call travels as a
// sealed POST (`_post`): the body gets the quota-schema field, is sealed, posted, its answer is
// judged by its headers before a byte of it is read, read against a bound, opened, and turned
// into a body, a ClientError with the service's code, or a ProtocolError. The announcement is a
// plain GET on the same transport. One client serves every thread of the program at once; the
// quota-schema pin is its only changing state.

#include "app/api/envelope.h"
#include "app/domain/account.h"
#include "app/domain/resource.h"
#include "app/domain/secrets.h"
#include "app/ports/service_gateway.h"
#include "app/net/http_transport.h"
#include "app/api/json_rules.h"
#include "app/runtime/settings.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velko::api {

struct Endpoint {
  std::string_view operation;
  std::string_view path;
  bool quota_operation;
};

inline constexpr std::array<Endpoint, 6> ENDPOINTS = {{
    {"login", "/api/downloader/v1/login", false},
    {"logout", "/api/downloader/v1/logout", false},
    {"bootstrap", "/api/downloader/v1/bootstrap", true},
    {"analyze", "/api/downloader/v1/analyze", true},
    {"resume", "/api/downloader/v1/resume", true},
    {"release", "/api/downloader/v1/release", true},
}};

inline constexpr int APPLICATION_SCHEMA_VERSION = 3;
inline constexpr std::string_view ANNOUNCEMENT_PATH = "/api/client/v382/announcement";
inline constexpr std::size_t MAX_ANNOUNCEMENT_BYTES = 16384;
inline constexpr std::size_t MAX_ANNOUNCEMENT_CHARS = 1000;

// The client-version rule: an ASCII letter or digit, then at most 63 of letters, digits, ".",
// "_", "+" and "-".
bool is_client_version(std::string_view version) noexcept;

struct VelkoApiClientOptions {
  // Empty: a CurlTransport trusting the system CA bundle.
  std::shared_ptr<net::HttpTransport> transport;
  // Empty: the codec's own system clock.
  ClockMs clock_ms;
  // Empty: fresh random version-4 UUIDs. A replacement must produce canonical UUID v4 texts.
  std::function<std::string()> request_id_factory;
};

// Serves as the account and the analysis gateway of the services.
class VelkoApiClient : public ports::ServiceGateway {
 public:
  // Reads the key file once and builds the codec before the transport; throws
  // ConfigurationError (no client exists then).
  explicit VelkoApiClient(ApiSettings settings, VelkoApiClientOptions options = {});
  ~VelkoApiClient() override;  // closes
  VelkoApiClient(const VelkoApiClient&) = delete;
  VelkoApiClient& operator=(const VelkoApiClient&) = delete;

  // Closes the transport and its pooled connections. May be repeated; calls made afterwards
  // fail with NETWORK_UNSTABLE without any I/O.
  void close();

  // --- account and analysis calls; each throws ClientError or ProtocolError ------------------
  using AccountGateway::bootstrap;
  using AnalysisGateway::analyze;
  using AnalysisGateway::release;
  using AnalysisGateway::resume;

  domain::LoginSession login(const std::string& email, const std::string& password,
                             const std::string& client_version) override;
  void logout(const domain::SessionCredential& credential) override;
  domain::AccountSnapshot bootstrap(const domain::MachineDigest& machine_digest, const std::string& client_version,
                                    const std::optional<domain::SessionCredential>& credential) override;
  // Sealed under the caller's request id (a canonical UUID v4).
  domain::AnalysisResult analyze(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                 const std::string& material, const std::string& client_version,
                                 const std::optional<domain::SessionCredential>& credential) override;
  // Sealed under a fresh id; the answer must echo `request_id`, the analysis being resumed.
  domain::AnalysisResult resume(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                const domain::TransferTicket& recovery_ticket, const std::string& client_version,
                                const std::optional<domain::SessionCredential>& credential) override;
  domain::AnalysisRelease release(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                  const domain::AnalysisReceipt& analysis_receipt,
                                  const std::optional<domain::SessionCredential>& credential) override;

  // Throws ProtocolError unless `client_version` is 1..64 characters of the version rule.
  static void _validate_version(const std::string& client_version);

  // The announcement text with its white space collapsed. Throws ClientError
  // (NETWORK_UNSTABLE) or ProtocolError.
  std::string announcement();

  const ApiSettings& settings() const { return _settings; }

  // --- internal steps, public so the tests can reach them --------------------------------
  // The sealed POST of one operation; returns the opened answer body (an object).
  Json _post(std::string_view operation, const Json& body, const std::optional<std::string>& request_id = std::nullopt);
  // Detects and pins the quota schema of one quota-operation answer; returns 2 or 3.
  int _accept_quota_schema(const Json& payload);
  // The pinned schema, if any.
  std::optional<int> quota_schema() const;
  // {"payload": ...} read strictly from an answer's HTTP body.
  static Json _strict_wire_json(std::string_view raw);
  // Raises the ClientError an error object stands for (or ProtocolError); never returns.
  [[noreturn]] static void _raise_remote_error(const Json& error, std::optional<int> schema_version);
  // The announcement document read strictly.
  static Json _strict_announcement_json(std::string_view raw);
  static std::string _new_request_id();

 private:
  ApiSettings _settings;
  V2EnvelopeCodec _codec;
  std::function<std::string()> _request_id_factory;
  mutable std::mutex _schema_lock;
  std::optional<int> _quota_schema_version;
  std::shared_ptr<net::HttpTransport> _transport;
  std::atomic<bool> _closed{false};
};

// "VelkoApiClient(host='<api host>')"
std::string repr(const VelkoApiClient& client);

}  // namespace velko::api
