/*
 * Runs one blocking HTTP exchange on a pooled libcurl handle and streams the answer to the
 * caller's sink. `send` leases a handle, applies the shared options first and its own on top, then
 * performs the transfer, during which the callbacks pass the head and then the body to the sink.
 * An `Exchange` on the stack of `send` carries what the callbacks saw, and `send` turns it into
 * the result once libcurl returns. After `close`, a send already fails at the lease.
 */
#include "app/net/curl_transport.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <utility>

namespace velko::net {

namespace {

struct Exchange {
  HttpResponseSink* sink = nullptr;
  curl::ResponseHeadParser parser;
  bool head_delivered = false;
  // Set when the sink returns false and when it throws. libcurl reports both as a write error, so
  // this flag is what tells them from a network fault.
  bool stopped = false;
  std::exception_ptr thrown;
};

// No exception may cross libcurl's C frames: it is kept and rethrown after the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    if (ex->head_delivered) return n;  // trailer fields of a chunked body
    if (ex->parser.feed(std::string_view(data, n))) {
      // `stopped` stays false here, so `send` reports `TransportFailed` and the sink never sees
      // this head.
      if (ex->parser.malformed()) return 0;
      ex->head_delivered = true;
      if (!ex->sink->on_head(ex->parser.head())) {
        ex->stopped = true;
        return 0;
      }
    }
    return n;
  } catch (...) {
    ex->thrown = std::current_exception();
    ex->stopped = true;
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    if (!ex->head_delivered) return 0;  // body bytes without a final head: malformed HTTP
    // For an empty chunk, 0 equals the count libcurl passed and so means success; the sink is just
    // not called.
    if (n == 0) return 0;
    if (!ex->sink->on_body(std::string_view(data, n))) {
      ex->stopped = true;
      return 0;
    }
    return n;
  } catch (...) {
    ex->thrown = std::current_exception();
    ex->stopped = true;
    return 0;
  }
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

CurlTransport::CurlTransport(CurlTransportOptions options) : _options(std::move(options)) {}

CurlTransport::~CurlTransport() { close(); }

void CurlTransport::close() { _pool.close(); }

HttpResult CurlTransport::send(const HttpRequest& request, HttpResponseSink& sink) {
  auto lease = _pool.acquire();
  if (!lease) return HttpResult::TransportFailed;
  CURL* h = lease.get();

  curl::CommonOptions common;
  common.ca_bundle = _options.ca_bundle;
  common.connect_timeout = request.connect_timeout;
  common.idle_timeout = request.read_timeout;
  common.user_agent = _options.user_agent;
  if (!curl::apply_common_options(h, common)) return HttpResult::TransportFailed;

  std::unique_ptr<curl_slist, SlistFree> headers;
  // `curl_slist_append` returns the head of the list, usually the pointer already held. `release`
  // must come before `reset`, or `reset` would free the list it is about to own. On failure the
  // old list stays owned.
  auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : request.headers) {
    // A field carrying CR, LF or NUL would split the request; such a request is never sent.
    if (name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return HttpResult::TransportFailed;
    }
    ok = ok && append(name + ": " + value);
  }
  ok = ok && append("Expect:");
  if (!ok) return HttpResult::TransportFailed;

  Exchange ex;
  ex.sink = &sink;
  curl::IdleWatch idle(request.read_timeout, request.write_timeout);
  ok = idle.install(h);
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, std::string(curl::API_ACCEPT_ENCODING).c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 1L));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex));
  // libcurl does not copy POSTFIELDS: it reads `request.body` during the transfer, so the body
  // must stay unchanged until then. The explicit size lets a body contain NUL bytes.
  if (request.method == "POST") {
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
  } else if (request.method == "GET") {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else {
    return HttpResult::TransportFailed;
  }
  if (!ok) return HttpResult::TransportFailed;

  const CURLcode rc = curl_easy_perform(h);
  // Nothing of this request may outlive it inside the pooled handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // The order matters: an exception also sets `stopped`, and a stop also makes `rc` an error, so
  // the most specific cause is tested first.
  if (ex.thrown) std::rethrow_exception(ex.thrown);
  if (ex.stopped) return HttpResult::StoppedBySink;
  if (rc != CURLE_OK || !ex.head_delivered) return HttpResult::TransportFailed;
  return HttpResult::Completed;
}

}  // namespace velko::net
