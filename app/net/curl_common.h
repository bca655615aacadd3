#pragma once

// The one place that sets the libcurl options every request of this program shares: the
// service API client (curl_transport.cpp) and the downloads (app/transfers) both start each
// transfer with `apply_common_options` and then add only what is theirs.
//
// What the common set guarantees, whatever the environment says:
//   - HTTP/1.1 only (libcurl would otherwise negotiate HTTP/2 over TLS);
//   - https is the only protocol, for the request and for any redirect;
//   - redirects are never followed;
//   - no proxy: CURLOPT_PROXY "" and CURLOPT_NOPROXY "*" override http_proxy, HTTPS_PROXY,
//     ALL_PROXY and NO_PROXY;
//   - no .netrc, no cookie engine;
//   - the peer certificate and the host name are verified against `ca_bundle`, or the system
//     bundle when none is given (the bundle is a constructor seam for tests, never an
//     environment variable);
//   - no signals (safe on worker threads), no "Expect: 100-continue" round trip is added by us
//     here (callers put "Expect:" into their header list when they post);
//   - connect time-out, and an idle (read) time-out through the low-speed limit, so a time-out
//     bounds each wait rather than the whole transfer.
//
// What a caller adds on top, for example a download: CURLOPT_CONNECT_TO pinning, an
// open-socket callback that re-checks the peer address, its own low-speed limit, identity
// encoding, a streaming write callback. Everything else should stay as set here.
//
// `global_init` must run once in main before any thread starts: it removes SSLKEYLOGFILE from
// the environment (libcurl's OpenSSL backend would write the TLS secrets there), ignores
// SIGPIPE (CURLOPT_NOSIGNAL leaves that to us) and then calls curl_global_init.

#include "app/net/http_transport.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velko::net::curl {

// Removes SSLKEYLOGFILE, ignores SIGPIPE, then curl_global_init(CURL_GLOBAL_DEFAULT). Runs once per process;
// later calls do nothing. Returns false when libcurl could not be initialised.
bool global_init();

// The CA bundle used when a caller gives none.
inline constexpr std::string_view SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// The accepted content codings of service answers (libcurl decodes all four here).
inline constexpr std::string_view API_ACCEPT_ENCODING = "gzip, deflate, br, zstd";

struct CommonOptions {
  std::string ca_bundle;  // empty: SYSTEM_CA_BUNDLE
  std::chrono::milliseconds connect_timeout{20000};
  // Fails the transfer when it moves less than one byte per second for this long (rounded up
  // to whole seconds, at least one).
  std::chrono::milliseconds idle_timeout{20000};
  std::string user_agent = "VelkoAiDownloader/1.23";
};

// Sets the common options on a fresh or reset handle. Returns false when libcurl refuses any
// of them; the handle must then not be used.
bool apply_common_options(CURL* handle, const CommonOptions& options);

// An exact idle time-out: the transfer fails (CURLE_ABORTED_BY_CALLBACK) once neither the
// uploaded nor the downloaded byte count has moved for `limit`. The low-speed limit above
// averages over several seconds, so bytes just sent keep it quiet while the answer is late;
// this one does not. It starts counting when the request can go out, on a new or a reused
// connection (the connect time-out bounds what comes before). Install it with `install`; it uses the progress callback slot.
// While an upload of known size is still going out, `write_limit` applies instead (a long wait
// for a slow answer must not also mean a long wait on a peer that stopped reading).
class IdleWatch {
 public:
  explicit IdleWatch(std::chrono::milliseconds limit);
  IdleWatch(std::chrono::milliseconds limit, std::chrono::milliseconds write_limit);
  bool install(CURL* handle);
  // True when the watch ended the transfer.
  bool expired() const { return _expired; }

 private:
  static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
  CURL* _handle = nullptr;
  std::chrono::steady_clock::duration _limit;
  std::chrono::steady_clock::duration _write_limit;
  std::chrono::steady_clock::time_point _last_move;
  bool _connected = false;
  curl_off_t _last_down = -1;
  curl_off_t _last_up = -1;
  bool _expired = false;
};

// A small pool of easy handles. An easy handle keeps its connection, DNS and TLS session
// caches across curl_easy_reset, so reusing handles reuses connections.
class EasyHandlePool {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    CURL* get() const { return _handle; }
    explicit operator bool() const { return _handle != nullptr; }

   private:
    friend class EasyHandlePool;
    Lease(EasyHandlePool* pool, CURL* handle) : _pool(pool), _handle(handle) {}
    void release();
    EasyHandlePool* _pool = nullptr;
    CURL* _handle = nullptr;
  };

  explicit EasyHandlePool(std::size_t max_idle = 8);
  ~EasyHandlePool();
  EasyHandlePool(const EasyHandlePool&) = delete;
  EasyHandlePool& operator=(const EasyHandlePool&) = delete;

  // An idle handle (already reset) or a new one; an empty lease after `close` or when libcurl
  // cannot make a handle. Every lease must end before the pool is destroyed.
  Lease acquire();
  // Cleans the idle handles; handles still leased are cleaned when their lease ends.
  void close();
  bool closed() const;

 private:
  void give_back(CURL* handle);

  mutable std::mutex _lock;
  std::vector<CURL*> _idle;
  std::size_t _max_idle;
  bool _closed = false;
};

// Builds the head of the final answer from the lines libcurl hands to CURLOPT_HEADERFUNCTION.
// A status line starts a new head, so interim 1xx answers leave nothing behind.
class ResponseHeadParser {
 public:
  // One header line as libcurl delivers it (with its CRLF). Returns true exactly when this
  // line is the empty line that ends the head of a final answer (status 200 or more).
  bool feed(std::string_view line);
  const HttpResponseHead& head() const { return _head; }
  // True after a line that is neither a status line, a header field nor an end of head.
  bool malformed() const { return _malformed; }

 private:
  HttpResponseHead _head;
  bool _malformed = false;
};

}  // namespace velko::net::curl
