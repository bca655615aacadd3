#pragma once

// The sealed envelope, protocol version 2. A request record is written as canonical JSON,
// encrypted with AES-256-GCM under a fresh 32-byte session key, and the key is wrapped with the
// service's RSA public key (OAEP, SHA-256, MGF1-SHA-256, empty label). The answer comes back
// under the same session key and is accepted only when fresh (a nonce not seen before for this
// request), authentic, strictly formed, bound to the request and within the clock skew.
//
// Sealed payload bytes: nonce (12) | ciphertext (n) | GCM tag (16); base64 on the wire.

#include "app/net/http_transport.h"
#include "app/api/json_rules.h"

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velko::api {

inline constexpr int PROTOCOL_VERSION = 2;
inline constexpr std::string_view PRODUCT_CODE = "velkoaidownloader";

using ClockMs = std::function<std::int64_t()>;
using SessionKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

// The operation-name rule: a lower-case ASCII letter, then at most 63 of a-z, 0-9 and "_".
bool is_operation_name(std::string_view name) noexcept;

// The secret state of one sealed request, kept by its caller until the answer is opened.
// Move-only: the session key exists once and is wiped when the exchange ends.
class EnvelopeExchange {
 public:
  struct Init {
    SessionKey session_key{};
    std::string request_id;
    std::string request_digest;
    std::string operation;
    ClockMs clock_ms;
    std::int64_t max_clock_skew_ms = 120000;
    Nonce request_nonce{};
  };
  explicit EnvelopeExchange(Init init);
  EnvelopeExchange(EnvelopeExchange&& other) noexcept;
  EnvelopeExchange& operator=(EnvelopeExchange&& other) noexcept;
  EnvelopeExchange(const EnvelopeExchange&) = delete;
  EnvelopeExchange& operator=(const EnvelopeExchange&) = delete;
  ~EnvelopeExchange();

  const std::string& request_id() const { return _request_id; }
  const std::string& request_digest() const { return _request_digest; }
  const std::string& operation() const { return _operation; }

 private:
  friend class V2EnvelopeCodec;
  SessionKey _session_key{};
  std::string _request_id;
  std::string _request_digest;
  std::string _operation;
  ClockMs _clock_ms;
  std::int64_t _max_clock_skew_ms = 0;
  std::set<Nonce> _seen_response_nonces;
};

// "EnvelopeExchange(<redacted>)", whatever it holds.
std::string repr(const EnvelopeExchange& exchange);
std::ostream& operator<<(std::ostream& out, const EnvelopeExchange& exchange);

class SealedRequest {
 public:
  SealedRequest(net::HttpHeaderList headers, Json wire_body, EnvelopeExchange exchange)
      : _headers(std::move(headers)), _wire_body(std::move(wire_body)), _exchange(std::move(exchange)) {}

  // "X-Encrypted", "X-Session-Key", "Content-Type", in this order.
  const net::HttpHeaderList& headers() const { return _headers; }
  // {"payload": "<base64 of the sealed payload>"}
  const Json& wire_body() const { return _wire_body; }
  EnvelopeExchange& exchange() { return _exchange; }
  const EnvelopeExchange& exchange() const { return _exchange; }

 private:
  net::HttpHeaderList _headers;
  Json _wire_body;
  EnvelopeExchange _exchange;
};

// "SealedRequest(<redacted>)", whatever it holds.
std::string repr(const SealedRequest& request);
std::ostream& operator<<(std::ostream& out, const SealedRequest& request);

// Exactly one of the two is set, and it is an object.
struct OpenedResponse {
  std::optional<Json> body;
  std::optional<Json> error;
};

struct EnvelopeCodecOptions {
  ClockMs clock_ms;  // empty: the system's wall clock
  std::int64_t max_clock_skew_ms = 120000;
  std::int64_t max_wire_bytes = 2097152;
};

struct SealArguments {
  std::string operation;
  std::string method;
  std::string path;
  std::string request_id;
  Json body;
};

class V2EnvelopeCodec {
 public:
  // `public_key_pem`: a PEM block of an RSA SubjectPublicKeyInfo of at least 2048 bits.
  // Throws ConfigurationError.
  explicit V2EnvelopeCodec(std::string_view public_key_pem, EnvelopeCodecOptions options = {});
  ~V2EnvelopeCodec();
  V2EnvelopeCodec(const V2EnvelopeCodec&) = delete;
  V2EnvelopeCodec& operator=(const V2EnvelopeCodec&) = delete;

  // Throws ProtocolError. Safe to call from several threads at once.
  SealedRequest seal_request(const SealArguments& arguments) const;
  // Throws ProtocolError; a refused answer leaves the exchange as it was.
  OpenedResponse open_response(EnvelopeExchange& exchange, const Json& wire_body) const;

  std::int64_t max_wire_bytes() const { return _max_wire_bytes; }

 private:
  struct KeyHolder;
  std::unique_ptr<KeyHolder> _key;
  ClockMs _clock_ms;
  std::int64_t _max_clock_skew_ms;
  std::int64_t _max_wire_bytes;
};

// Milliseconds since the Unix epoch from the system's wall clock, rounded down.
std::int64_t system_clock_ms();

}  // namespace velko::api
