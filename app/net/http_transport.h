#pragma once

// The replaceable HTTP transport under the service API client and the downloads.
//
// The client speaks to the service only through `HttpTransport`: tests hand in a transport that
// trusts their own CA, and nothing else in the client knows about libcurl. `CurlTransport`
// (curl_transport.h) is the production implementation; the libcurl options every request of
// this program shares live in curl_common.h.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::net {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // absolute https URL, built from a parsed origin
  HttpHeaderList headers;      // sent in this order, after the transport's own
  std::string body;            // sent as is when the method is POST
  std::chrono::milliseconds connect_timeout{20000};
  // Longest stretch without progress while the request is written.
  std::chrono::milliseconds write_timeout{20000};
  // Longest stretch without progress once it is written: waiting for the answer, reading it.
  std::chrono::milliseconds read_timeout{20000};
};

// Status line and header fields of the final answer (1xx interim answers are dropped).
struct HttpResponseHead {
  long status = 0;
  HttpHeaderList headers;  // in arrival order, names as received, values trimmed

  // The value of a field, names compared without regard to ASCII case; a repeated field is
  // joined with ", ". No value when the field is absent.
  std::optional<std::string> header(std::string_view name) const;
  // The media type of "Content-Type": the text before the first ";", trimmed and lower-cased
  // (ASCII); the empty text when the field is absent.
  std::string media_type() const;
};

// Receives one answer as it arrives. Returning false stops the exchange at once: no further
// byte is read and `send` reports `StoppedBySink`. A sink should not throw; if it does, the
// transport stops the exchange and rethrows from `send` on the caller's thread.
class HttpResponseSink {
 public:
  virtual ~HttpResponseSink() = default;
  // Called once, before any body byte.
  virtual bool on_head(const HttpResponseHead& head) = 0;
  // Called with body bytes after any content coding has been undone.
  virtual bool on_body(std::string_view chunk) = 0;
};

enum class HttpResult {
  Completed,       // the whole answer went to the sink
  StoppedBySink,   // the sink said stop
  TransportFailed, // connection, TLS, time-out, malformed HTTP, bad content coding, closed
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Blocking, on the caller's thread; may run on several threads at once. Network faults are
  // reported through the result, never thrown, and carry no detail on purpose.
  virtual HttpResult send(const HttpRequest& request, HttpResponseSink& sink) = 0;
  // Drops pooled connections; later sends fail with `TransportFailed`. May be repeated.
  virtual void close() = 0;
};

}  // namespace velko::net
