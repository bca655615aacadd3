/*
 * Common ground for HTTPS transfers with libcurl: process-wide set-up, shared handle options, a
 * stall watch, a pool of reusable handles and a parser for response heads. A transfer borrows a
 * handle through a lease, which hands it back when it ends; the handle is then reset, so options
 * and the watch have to be applied again for every lease. The pool guards its idle list and closed
 * flag with one mutex and makes its libcurl calls outside it. The parser takes header lines one at
 * a time and fills the head whose fields are then looked up by name.
 */
#include "app/net/curl_common.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>

namespace velko::net {

namespace {

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns a view into the argument, so the caller's text must outlive the result.
std::string_view trim_http(std::string_view s) {
  auto is_ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  std::optional<std::string> value;
  for (const auto& [field, text] : headers) {
    if (!ascii_iequal(field, name)) continue;
    // Repeated fields are joined in order of arrival: "a" and "b" give "a, b". A field present
    // with an empty value gives an empty string, an absent one nullopt.
    if (value) {
      value->append(", ");
      value->append(text);
    } else {
      value = text;
    }
  }
  return value;
}

std::string HttpResponseHead::media_type() const {
  std::string value = header("Content-Type").value_or("");
  // Parameters are cut off before trimming and lower-casing: "Text/HTML ; charset=utf-8" becomes
  // "text/html". A missing header gives an empty string.
  const auto semicolon = value.find(';');
  if (semicolon != std::string::npos) value.resize(semicolon);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::string_view view = value;
  while (!view.empty() && is_space(view.front())) view.remove_prefix(1);
  while (!view.empty() && is_space(view.back())) view.remove_suffix(1);
  std::string out(view);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace curl {

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  // Concurrent callers wait until the first has finished, so each reads the final result; a
  // failure is remembered and not tried again. The environment variable has to go before
  // curl_global_init, since the TLS set-up may open the key log file it names.
  std::call_once(once, [] {
    ::unsetenv("SSLKEYLOGFILE");
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and OpenSSL writes to sockets with
    // plain write(): a peer that hangs up must not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return ok;
}

bool apply_common_options(CURL* h, const CommonOptions& options) {
  if (h == nullptr) return false;
  const std::string ca = options.ca_bundle.empty() ? std::string(SYSTEM_CA_BUNDLE) : options.ca_bundle;
  // At least 1, because libcurl takes 0 as its own default connect timeout, not as no wait.
  const long connect_ms = std::max<long>(1, static_cast<long>(options.connect_timeout.count()));
  // Rounded up to whole seconds, the unit of this option: 1500 ms gives 2 s, and 0 is raised to 1
  // s.
  const long idle_s = std::max<long>(1, static_cast<long>((options.idle_timeout.count() + 999) / 1000));

  bool ok = true;
  // Each call's argument is evaluated regardless of earlier failures, so every option is attempted
  // and one failure makes the result false. libcurl copies string options, so the local CA path
  // may end with this function. Redirects are not followed and FAILONERROR is off, so 3xx and 4xx
  // answers reach the caller as ordinary responses.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L));
  set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()));
  set(curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idle_s));
  set(curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str()));
  return ok;
}

IdleWatch::IdleWatch(std::chrono::milliseconds limit) : IdleWatch(limit, limit) {}

IdleWatch::IdleWatch(std::chrono::milliseconds limit, std::chrono::milliseconds write_limit)
    : _limit(limit), _write_limit(write_limit), _last_move(std::chrono::steady_clock::now()) {}

bool IdleWatch::install(CURL* h) {
  // The handle keeps a raw pointer to this watch, so the watch must stay at its address until the
  // transfer has ended or the handle is reset.
  _handle = h;
  _connected = false;
  _last_move = std::chrono::steady_clock::now();
  return curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &IdleWatch::on_progress) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
}

// Called by libcurl during the transfer; a non-zero return makes it abort with
// CURLE_ABORTED_BY_CALLBACK.
int IdleWatch::on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* watch = static_cast<IdleWatch*>(self);
  const auto now = std::chrono::steady_clock::now();
  // Time spent on name lookup, connecting and the TLS handshake does not count as idle. The clock
  // starts when the request can go out or the first bytes move.
  if (!watch->_connected) {
    // Pre-transfer time is set once the request can go out, on a new or a reused connection.
    curl_off_t ready = 0;
    const bool moved = dlnow > 0 || ulnow > 0;
    if (!moved && (curl_easy_getinfo(watch->_handle, CURLINFO_PRETRANSFER_TIME_T, &ready) != CURLE_OK || ready <= 0)) {
      return 0;
    }
    watch->_connected = true;
    watch->_last_move = now;
  }
  if (dlnow != watch->_last_down || ulnow != watch->_last_up) {
    watch->_last_down = dlnow;
    watch->_last_up = ulnow;
    watch->_last_move = now;
    return 0;
  }
  // While part of the request body is still unsent the write limit applies. With limits of 30 s
  // and 120 s, a stall at 400 of 1000 bytes may last 120 s; after byte 1000 the wait for the
  // answer gets 30 s.
  const bool writing = ultotal > 0 && ulnow < ultotal;
  if (now - watch->_last_move > (writing ? watch->_write_limit : watch->_limit)) {
    // Records that the abort came from this watch, which the curl result code alone does not tell.
    watch->_expired = true;
    return 1;
  }
  return 0;
}

// The source is emptied so that only one lease gives the handle back.
EasyHandlePool::Lease::Lease(Lease&& other) noexcept : _pool(other._pool), _handle(other._handle) {
  other._pool = nullptr;
  other._handle = nullptr;
}

EasyHandlePool::Lease& EasyHandlePool::Lease::operator=(Lease&& other) noexcept {
  // Without this check a self-move would return the handle to the pool and leave the lease empty.
  if (this != &other) {
    release();
    _pool = other._pool;
    _handle = other._handle;
    other._pool = nullptr;
    other._handle = nullptr;
  }
  return *this;
}

EasyHandlePool::Lease::~Lease() { release(); }

void EasyHandlePool::Lease::release() {
  // The lease holds a plain pointer to the pool, so the pool must outlive its leases. Clearing
  // both fields afterwards makes a second release do nothing.
  if (_handle != nullptr && _pool != nullptr) _pool->give_back(_handle);
  _handle = nullptr;
  _pool = nullptr;
}

// Runs the process-wide set-up before acquire() can create the first handle.
EasyHandlePool::EasyHandlePool(std::size_t max_idle) : _max_idle(max_idle) { global_init(); }

EasyHandlePool::~EasyHandlePool() { close(); }

EasyHandlePool::Lease EasyHandlePool::acquire() {
  CURL* handle = nullptr;
  {
    std::lock_guard guard(_lock);
    if (_closed) return {};
    if (!_idle.empty()) {
      // The handle returned last is taken first, as its cached connections are the most likely to
      // be still open.
      handle = _idle.back();
      _idle.pop_back();
    }
  }
  if (handle == nullptr) handle = curl_easy_init();
  // An empty lease means that the pool is closed or that libcurl could not make a handle; callers
  // must check for it.
  if (handle == nullptr) return {};
  return Lease(this, handle);
}

void EasyHandlePool::give_back(CURL* handle) {
  // The reset drops every option and callback pointer but keeps the caches.
  curl_easy_reset(handle);
  {
    std::lock_guard guard(_lock);
    // A handle that comes back after close(), or when the idle list is full, is destroyed below
    // instead of kept.
    if (!_closed && _idle.size() < _max_idle) {
      _idle.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

void EasyHandlePool::close() {
  std::vector<CURL*> idle;
  {
    std::lock_guard guard(_lock);
    _closed = true;
    // Taken out under the lock and destroyed after it, so closing connections does not hold up
    // other threads. A second call finds an empty list. Leased handles are not touched here;
    // give_back() destroys them when they return.
    idle.swap(_idle);
  }
  for (CURL* handle : idle) curl_easy_cleanup(handle);
}

bool EasyHandlePool::closed() const {
  std::lock_guard guard(_lock);
  return _closed;
}

// Takes one header line, with or without its line ending, and returns true only at the blank line
// that ends a final head.
bool ResponseHeadParser::feed(std::string_view line) {
  std::string_view content = line;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);

  if (content.empty()) {
    // The end of one head; interim answers (1xx) are followed by the next status line.
    return _head.status >= 200;
  }
  if (content.size() >= 5 && content.substr(0, 5) == "HTTP/") {
    // Every status line starts afresh, so fields of an interim answer such as 103 do not mix with
    // those of the final one. The malformed mark is kept.
    _head = HttpResponseHead{};
    const auto space = content.find(' ');
    long status = 0;
    int digits = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < content.size() && content[i] >= '0' && content[i] <= '9'; ++i) {
        status = status * 10 + (content[i] - '0');
        // Stops at the fourth digit, so a long run of digits cannot overflow the number. "HTTP/1.1
        // 200 OK" gives 200; "HTTP/1.1 2000" is marked malformed with status 0, and its blank line
        // then does not count as the end.
        if (++digits > 3) break;
      }
    }
    if (digits != 3) _malformed = true;
    _head.status = digits == 3 ? status : 0;
    return false;
  }
  if (content.front() == ' ' || content.front() == '\t') {
    // An obsolete folded continuation belongs to the previous field.
    if (_head.headers.empty()) {
      _malformed = true;
      return false;
    }
    // "X-A: one" followed by a line "  two" gives the value "one two".
    auto& value = _head.headers.back().second;
    value.push_back(' ');
    value.append(trim_http(content));
    return false;
  }
  const auto colon = content.find(':');
  // A line without a colon, or with nothing before it, is dropped and marks the head as malformed;
  // parsing goes on.
  if (colon == std::string_view::npos || colon == 0) {
    _malformed = true;
    return false;
  }
  _head.headers.emplace_back(std::string(content.substr(0, colon)), std::string(trim_http(content.substr(colon + 1))));
  return false;
}

}  // namespace curl
}  // namespace velko::net
