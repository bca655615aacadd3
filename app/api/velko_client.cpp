/*
 * Carries one API operation from a JSON body to an opened answer. _post looks up the endpoint,
 * adds the schema field where it applies, seals, sends through the transport into a bounded sink,
 * and then opens and judges what came back. The quota schema found in one answer is pinned under a
 * lock and shapes later requests. Failures to get an answer become NETWORK_UNSTABLE, and answers
 * that break the rules become ProtocolError, with one exception for "analyze".
 */
#include "app/api/velko_client.h"

#include "app/net/curl_transport.h"
#include "app/domain/errors.h"
#include "app/domain/uuid.h"

#include <cmath>
#include <set>

namespace velko::api {

using domain::ClientError;
using domain::ErrorCode;
using domain::ProtocolError;

namespace {

// The error codes an answer may raise. A code that parses but is not listed here ends in
// ProtocolError.
constexpr std::array<ErrorCode, 10> REMOTE_ERROR_CODES = {
    ErrorCode::AUTH_REQUIRED,        ErrorCode::INVALID_CREDENTIALS, ErrorCode::ACCOUNT_DISABLED,
    ErrorCode::ENTITLEMENT_REQUIRED, ErrorCode::DAILY_QUOTA_EXHAUSTED, ErrorCode::MATERIAL_UNSUPPORTED,
    ErrorCode::ANALYSIS_BUSY,        ErrorCode::NETWORK_UNSTABLE,    ErrorCode::TICKET_EXPIRED,
    ErrorCode::RESOURCE_UNAVAILABLE,
};

const Endpoint* find_endpoint(std::string_view operation) {
  for (const auto& e : ENDPOINTS) {
    if (e.operation == operation) return &e;
  }
  return nullptr;
}

// Rounds up, so a small positive timeout such as 0.0004 seconds becomes 1 ms rather than 0.
std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

// Judges a sealed answer by its head, then keeps at most `limit` decoded body bytes.
class SealedAnswerSink final : public net::HttpResponseSink {
 public:
  explicit SealedAnswerSink(std::size_t limit) : _limit(limit) {}

  bool on_head(const net::HttpResponseHead& head) override {
    status = head.status;
    // A missing header compares unequal to "2" as well, so absence and a wrong value are refused
    // alike. The refused flag lets _post tell this stop from a transport failure.
    if (head.header("X-Encrypted") != std::optional<std::string>("2") || head.media_type() != "application/json") {
      refused = true;
      return false;
    }
    return true;
  }
  bool on_body(std::string_view chunk) override {
    // The size is tested before appending, so the kept body never grows past the limit; a body of
    // exactly the limit passes.
    if (body.size() + chunk.size() > _limit) {
      refused = true;
      return false;
    }
    body.append(chunk);
    return true;
  }

  long status = 0;
  bool refused = false;
  std::string body;

 private:
  std::size_t _limit;
};

}  // namespace

// "1.2.3-rc1" passes, while "-1.0" fails on its first character. The empty test must come first
// because front() needs a character.
bool is_client_version(std::string_view v) noexcept {
  if (v.empty() || v.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(v.front())) return false;
  for (char c : v.substr(1)) {
    if (!(alnum(c) || c == '.' || c == '_' || c == '+' || c == '-')) return false;
  }
  return true;
}

// Members are built in the order the class declares them. _settings has to stay declared before
// _codec, which takes its key, clock skew and size bound from it.
VelkoApiClient::VelkoApiClient(ApiSettings settings, VelkoApiClientOptions options)
    : _settings(std::move(settings)),
      _codec(_settings.load_public_key_pem(), EnvelopeCodecOptions{.clock_ms = std::move(options.clock_ms),
                                                                    .max_clock_skew_ms = _settings.max_clock_skew_ms(),
                                                                    .max_wire_bytes = _settings.max_response_bytes()}),
      _request_id_factory(options.request_id_factory ? std::move(options.request_id_factory)
                                                     : std::function<std::string()>(&VelkoApiClient::_new_request_id)),
      _transport(options.transport ? std::move(options.transport) : std::make_shared<net::CurlTransport>()) {}

VelkoApiClient::~VelkoApiClient() { close(); }

void VelkoApiClient::close() {
  // The exchange lets only the first caller reach the transport, so an explicit close followed by
  // the destructor closes it once.
  if (!_closed.exchange(true) && _transport) _transport->close();
}

std::string VelkoApiClient::_new_request_id() { return uuid::uuid4(); }

std::optional<int> VelkoApiClient::quota_schema() const {
  std::lock_guard guard(_schema_lock);
  return _quota_schema_version;
}

// An absent or null schema_version counts as schema 2, the integer 3 as schema 3, and any other
// value is refused. The first answer sets the pin and a later one that differs is refused.
int VelkoApiClient::_accept_quota_schema(const Json& payload) {
  if (!payload.is_object()) throw ProtocolError();
  int detected = 2;
  if (const auto it = payload.find("schema_version"); it != payload.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() != APPLICATION_SCHEMA_VERSION) throw ProtocolError();
    detected = 3;
  }
  // Comparing and setting happen under one lock, so two threads with first answers of different
  // schemas cannot both succeed.
  std::lock_guard guard(_schema_lock);
  if (_quota_schema_version && *_quota_schema_version != detected) throw ProtocolError();
  _quota_schema_version = detected;
  return detected;
}

Json VelkoApiClient::_strict_wire_json(std::string_view raw) {
  // Anything below the payload member is a refusal anyway, so deep nesting stops early.
  std::optional<Json> value = read_strict_json(raw, StrictReadOptions{.max_depth = 32, .allow_non_integers = true});
  // Only the shape is tested here: one member, named "payload". Its type is left unchecked, and
  // numbers with fractions do not refuse at this step.
  if (!value || !value->is_object() || value->size() != 1 || !value->contains("payload")) throw ProtocolError();
  return std::move(*value);
}

void VelkoApiClient::_raise_remote_error(const Json& error, std::optional<int> schema_version) {
  if (!error.is_object()) throw ProtocolError();
  // The member names must match exactly. An error with a null schema_version was detected as
  // schema 2, where only "code" may appear, so it is refused.
  const std::set<std::string> expected = schema_version == 3 ? std::set<std::string>{"schema_version", "code"}
                                                             : std::set<std::string>{"code"};
  std::set<std::string> keys;
  for (const auto& [name, value] : error.items()) keys.insert(name);
  if (keys != expected) throw ProtocolError();
  const Json& code = error.at("code");
  if (!code.is_string()) throw ProtocolError();
  ErrorCode parsed{};
  try {
    parsed = domain::error_code_from_string(code.get_ref<const std::string&>());
  } catch (...) {
    throw ProtocolError();
  }
  for (ErrorCode allowed : REMOTE_ERROR_CODES) {
    if (allowed == parsed) throw ClientError(parsed);
  }
  throw ProtocolError();
}

Json VelkoApiClient::_post(std::string_view operation, const Json& body, const std::optional<std::string>& request_id) {
  const Endpoint* endpoint = find_endpoint(operation);
  if (endpoint == nullptr || !body.is_object()) throw ProtocolError();
  Json request_body = body;
  if (endpoint->quota_operation) {
    int requested = APPLICATION_SCHEMA_VERSION;
    {
      std::lock_guard guard(_schema_lock);
      if (_quota_schema_version) requested = *_quota_schema_version;
    }
    // Until an answer has set the pin, requests ask for schema 3. Once the pin is 2, the field is
    // no longer added.
    if (requested == APPLICATION_SCHEMA_VERSION) request_body["schema_version"] = APPLICATION_SCHEMA_VERSION;
  }
  std::string binding_id;
  if (request_id) {
    binding_id = *request_id;
  } else {
    try {
      binding_id = _request_id_factory();
    } catch (...) {
      throw ProtocolError();
    }
  }

  SealArguments arguments{
      .operation = std::string(operation),
      .method = "POST",
      .path = std::string(endpoint->path),
      .request_id = binding_id,
      .body = std::move(request_body),
  };
  // Declared after arguments, so it is destroyed first and wipes the strings while the body still
  // exists. It also runs when a later step throws.
  struct WipeBody {
    Json& body;
    ~WipeBody() { wipe_strings(body); }
  } wipe_body{arguments.body};
  SealedRequest sealed = _codec.seal_request(arguments);
  // Tested after sealing and just before the send, so a close during the sealing work is still
  // noticed.
  if (_closed.load()) throw ClientError(ErrorCode::NETWORK_UNSTABLE);

  net::HttpRequest request;
  request.method = "POST";
  request.url = _settings.origin() + std::string(endpoint->path);
  request.headers.emplace_back("Accept", "application/json");
  for (const auto& header : sealed.headers()) request.headers.push_back(header);
  // The canonical writer's limit of 1,048,576 bytes applies to the wire form too. Base64 turns
  // three bytes into four characters, so a body meets this limit well before its own size reaches
  // it.
  request.body = canonical_json_bytes(sealed.wire_body());
  request.connect_timeout = to_ms(_settings.timeout_seconds());
  request.write_timeout = to_ms(_settings.timeout_seconds());  // "analyze" waits long only for its answer
  request.read_timeout = to_ms(operation == "analyze" ? _settings.analysis_timeout_seconds() : _settings.timeout_seconds());

  // A setting of 1,000,000 lets the sink keep 2,000,000 bytes of HTTP body.
  SealedAnswerSink sink(2 * static_cast<std::size_t>(_settings.max_response_bytes()));
  const net::HttpResult result = _transport->send(request, sink);
  // A stop by the sink's own judgement must be tested before the general case, which would
  // otherwise report it as a network failure.
  if (result == net::HttpResult::StoppedBySink && sink.refused) throw ProtocolError();
  if (result != net::HttpResult::Completed) throw ClientError(ErrorCode::NETWORK_UNSTABLE);
  const long status_code = sink.status;
  std::string raw = std::move(sink.body);

  try {
    const Json wire_body = _strict_wire_json(raw);
    OpenedResponse opened = _codec.open_response(sealed.exchange(), wire_body);
    std::optional<int> response_schema;
    // The schema is settled before any error is raised, so an error answer can set the pin too.
    // Reading the error when there is no body relies on one of the two being set.
    if (endpoint->quota_operation) response_schema = _accept_quota_schema(opened.body ? *opened.body : *opened.error);
    if (opened.error) _raise_remote_error(*opened.error, response_schema);
    // The HTTP status counts only for a body: an error object under 403 raises its own code above,
    // while a body under 403 is refused here.
    if (!opened.body || status_code < 200 || status_code >= 300) throw ProtocolError();
    return std::move(*opened.body);
  } catch (const ProtocolError&) {
    // For "analyze", an answer with status 502, 503 or 504 that fails in this block is reported as
    // a network problem. Other operations and statuses keep the ProtocolError.
    if (operation == "analyze" && (status_code == 502 || status_code == 503 || status_code == 504)) {
      throw ClientError(ErrorCode::NETWORK_UNSTABLE);
    }
    throw;
  }
}

std::string repr(const VelkoApiClient& client) { return "VelkoApiClient(host='" + client.settings().api_host() + "')"; }

}  // namespace velko::api
