/*
 * Performs one HTTPS GET per response object over libcurl's multi interface, turning its push
 * callbacks into a blocking pull interface. Construction connects to the address given in the
 * request and runs the transfer until the final header block is complete, so status and headers
 * are ready as soon as send returns. Each read then drives the same transfer on the caller's
 * thread; the body callback fills the caller's buffer first and holds the surplus for later reads.
 * Callbacks and readers share their state through plain members without a lock, so one response
 * must not be used from two threads at once.
 */
#include "app/transfers/download_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/net/curl_common.h"
#include "app/transfers/transfer_types.h"

namespace velko::transfers {
namespace {

// Upper clamp for CURLOPT_BUFFERSIZE, typed long because curl_easy_setopt reads that option as a
// variadic long.
constexpr long MAX_CURL_BUFFER = 10L * 1024 * 1024;

// Changes A to Z only and ignores the locale, so header names compare the same way everywhere and
// other bytes pass through.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Also strips CR and LF, so the blank line that ends a header block becomes an empty string, which
// on_header tests for.
std::string trim(std::string_view value) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  return std::string(value);
}

// Keeps the request line free of bytes that no URL parser should have to guess about.
std::string encode_target(std::string_view target) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : target) {
    // A percent sign is left alone, so an already encoded target is not encoded twice: "/a b"
    // becomes "/a%20b", and "/a%20b" stays as it is. The unsigned loop variable keeps both HEX
    // indexes within 0 to 15 for bytes above 0x7F.
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "/" : out;
}

class CurlResponse final : public HopResponse {
 public:
  CurlResponse(const HopRequest& request, const std::string& ca_bundle)
      : _expected(request.address), _port(request.port), _chunk(std::max<std::size_t>(request.chunk_size, 1)) {
    try {
      start(request, ca_bundle);
    } catch (...) {
      // The destructor does not run for an object whose constructor threw, so the handles and
      // lists made so far are freed here.
      release();
      throw;
    }
  }

  void start(const HopRequest& request, const std::string& ca_bundle) {
    _easy = curl_easy_init();
    _multi = curl_multi_init();
    // The flag tells whether the failure was a timeout; setup failures are not.
    if (!_easy || !_multi) throw TransportError(false);

    net::curl::CommonOptions common;
    common.ca_bundle = ca_bundle;
    common.connect_timeout = request.connect_timeout;
    common.idle_timeout = request.read_timeout;
    if (!net::curl::apply_common_options(_easy, common)) throw TransportError(false);

    std::string address = request.address.to_string();
    if (request.address.version() == 6) address = "[" + address + "]";
    std::string host = request.server_name;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // The URL keeps the server name, so TLS and the Host header use it although the connection
    // goes to the address. Port 443 is left out, while 8443 gives ":8443" after the host.
    _url = "https://" + host + (request.port != 443 ? ":" + std::to_string(request.port) : "") +
           encode_target(request.target);
    // The empty host and port before the address make the CONNECT_TO entry match whatever the URL
    // names. libcurl does not copy this list or the header list, so both must live as long as the
    // easy handle.
    _connect_to = curl_slist_append(nullptr, ("::" + address + ":" + std::to_string(request.port)).c_str());
    for (const auto& [name, value] : request.headers) {
      _headers = curl_slist_append(_headers, (name + ": " + value).c_str());
    }
    // A null header list means a failed append or a request without headers; either one ends the
    // attempt, so a request needs at least one header.
    if (!_connect_to || !_headers) throw TransportError(false);

    bool ok = true;
    // Gathers the results so that one check covers all options. Among them, content decoding is
    // off, so read delivers the body bytes as sent, and connection reuse is off, so each response
    // opens its own socket through open_socket. The buffer size is clamped: a chunk of 1 asks for
    // 16384, and a chunk of 64 MiB for 10485760.
    auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(_easy, CURLOPT_URL, _url.c_str()));
    set(curl_easy_setopt(_easy, CURLOPT_CONNECT_TO, _connect_to));
    set(curl_easy_setopt(_easy, CURLOPT_HTTPHEADER, _headers));
    set(curl_easy_setopt(_easy, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(_easy, CURLOPT_ACCEPT_ENCODING, nullptr));
    set(curl_easy_setopt(_easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    set(curl_easy_setopt(_easy, CURLOPT_FORBID_REUSE, 1L));
    set(curl_easy_setopt(_easy, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(_easy, CURLOPT_BUFFERSIZE,
                         std::min<long>(MAX_CURL_BUFFER, std::max<long>(16384, static_cast<long>(_chunk)))));
    set(curl_easy_setopt(_easy, CURLOPT_OPENSOCKETFUNCTION, &CurlResponse::open_socket));
    set(curl_easy_setopt(_easy, CURLOPT_OPENSOCKETDATA, this));
    set(curl_easy_setopt(_easy, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header));
    set(curl_easy_setopt(_easy, CURLOPT_HEADERDATA, this));
    set(curl_easy_setopt(_easy, CURLOPT_WRITEFUNCTION, &CurlResponse::on_body));
    set(curl_easy_setopt(_easy, CURLOPT_WRITEDATA, this));
    if (!ok) throw TransportError(false);
    if (curl_multi_add_handle(_multi, _easy) != CURLM_OK) throw TransportError(false);
    // Tells release that the easy handle must be detached from the multi handle before cleanup.
    _added = true;

    while (!_head_done && !_finished) drive();
    // A transfer that ends after its headers is not reported here, even if it failed; read hands
    // out the body received and then reports the result.
    if (!_head_done) fail_on_result();
  }

  ~CurlResponse() override { release(); }

  int status() const override { return static_cast<int>(_status); }

  // Repeated fields are joined in order of arrival, so values "a" and "b" give "a, b". A missing
  // field and an empty one both return an empty string.
  std::string header(std::string_view name) const override {
    std::string wanted = ascii_lower(name);
    std::string joined;
    bool found = false;
    for (const auto& [key, value] : _fields) {
      if (ascii_lower(key) != wanted) continue;
      if (found) joined += ", ";
      joined += value;
      found = true;
    }
    return joined;
  }

  bool has_network_stream() const override { return true; }

  std::optional<std::string> peer_address() const override { return _peer; }

  // Returns as soon as some bytes are there, often fewer than the buffer holds. Zero means the end
  // of the body, or an empty buffer, so callers must not probe with an empty one.
  std::size_t read(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    if (_read_pos == _body.size()) {
      _body.clear();
      _read_pos = 0;
      // Body bytes go straight into the caller's buffer; only what does not fit is held.
      _target = buffer.data();
      _target_capacity = buffer.size();
      _target_length = 0;
      // Clears the pointer on every exit, including the throw below, so that on_body cannot write
      // into a buffer the caller has since released.
      struct ClearTarget {
        CurlResponse* self;
        ~ClearTarget() { self->_target = nullptr; }
      } clear_target{this};
      while (_target_length == 0 && _body.empty()) {
        // Tested only when nothing was delivered, so bytes from the last round are returned first
        // and the end or the error shows on the next call.
        if (_finished) {
          if (_result != CURLE_OK) fail_on_result();
          return 0;
        }
        if (_paused) {
          // Reset before resuming, because curl_easy_pause may call on_body at once, and that call
          // can fill the buffer or pause again.
          _paused = false;
          curl_easy_pause(_easy, CURLPAUSE_CONT);
          continue;
        }
        drive();
      }
      if (_target_length > 0) return _target_length;
    }
    // Held bytes are served without touching the network: with 10000 held and a buffer of 4096,
    // three reads return 4096, 4096 and 1808.
    std::size_t n = std::min(buffer.size(), _body.size() - _read_pos);
    std::memcpy(buffer.data(), _body.data() + _read_pos, n);
    _read_pos += n;
    return n;
  }

  void close() override { release(); }

 private:
  void drive() {
    // Taken before the transfer runs, since on_header may complete the head during this very
    // round.
    const bool waiting_for_head = !_head_done;
    int running = 0;
    if (curl_multi_perform(_multi, &running) != CURLM_OK) {
      // Recorded as a finished, failed transfer, so the waiting loops stop and their callers raise
      // the error.
      _finished = true;
      _result = CURLE_FAILED_INIT;
      return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(_multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        _finished = true;
        _result = message->data.result;
      }
    }
    // Wait for the socket only when this round brought nothing the caller waits for.
    const bool have_body = _target_length > 0 || _read_pos < _body.size();
    if (_finished || (waiting_for_head ? _head_done : have_body)) return;
    // The 200 ms is only a ceiling; socket activity ends the wait earlier, and the calling loop
    // then starts another round.
    curl_multi_poll(_multi, nullptr, 0, 200, nullptr);
  }

  [[noreturn]] void fail_on_result() {
    // The refusal flag comes first because libcurl would report a refused socket as an ordinary
    // connection failure.
    if (_refused_socket || _result == CURLE_URL_MALFORMAT || _result == CURLE_UNSUPPORTED_PROTOCOL) {
      throw TransferFailure(TransferFailureKind::UNSAFE);
    }
    throw TransportError(_result == CURLE_OPERATION_TIMEDOUT);
  }

  // May run repeatedly, from the constructor's handler, close and the destructor, because each
  // pointer is nulled after use. The lists go after the easy handle that refers to them.
  void release() {
    if (_multi && _easy && _added) curl_multi_remove_handle(_multi, _easy);
    _added = false;
    if (_easy) curl_easy_cleanup(_easy);
    if (_multi) curl_multi_cleanup(_multi);
    _easy = nullptr;
    _multi = nullptr;
    if (_headers) curl_slist_free_all(_headers);
    if (_connect_to) curl_slist_free_all(_connect_to);
    _headers = nullptr;
    _connect_to = nullptr;
    // Closing early marks the transfer as failed, so a later read returns any held bytes and then
    // throws instead of driving null handles or reporting a normal end.
    if (!_finished) {
      _finished = true;
      _result = CURLE_RECV_ERROR;
    }
  }

  // Family, address bytes and port must all agree; an IPv4 address in IPv6-mapped form does not
  // match an IPv4 pin.
  bool matches_pin(const sockaddr* address) const {
    if (_expected.version() == 4 && address->sa_family == AF_INET) {
      auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
      return std::memcmp(&v4->sin_addr, _expected.bytes().data(), 4) == 0 && ntohs(v4->sin_port) == _port;
    }
    if (_expected.version() == 6 && address->sa_family == AF_INET6) {
      auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
      return std::memcmp(&v6->sin6_addr, _expected.bytes().data(), 16) == 0 && ntohs(v6->sin6_port) == _port;
    }
    return false;
  }

  static curl_socket_t open_socket(void* self_ptr, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    // The vetted address, and only it: whatever libcurl was told, no other peer is dialled.
    if (purpose != CURLSOCKTYPE_IPCXN || !self->matches_pin(&address->addr)) {
      self->_refused_socket = true;
      return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process executes.
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    std::size_t length = size * count;
    try {
      std::string_view line(data, length);
      if (line.starts_with("HTTP/")) {
        // A new status line starts a new block, so fields of an interim response such as 103 do
        // not mix with those of the final one.
        self->_fields.clear();
        self->_status = 0;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
          long status = 0;
          for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            status = status * 10 + (line[i] - '0');
            // Ends the parse before a long run of digits could overflow; "206" builds up as 2, 20,
            // 206.
            if (status > 999) break;
          }
          self->_status = status;
        }
        return length;
      }
      std::string trimmed = trim(line);
      if (trimmed.empty()) {
        // Interim 1xx blocks end with a blank line too, so only a status of 200 or more completes
        // the head.
        if (self->_status >= 200 && !self->_head_done) {
          self->_head_done = true;
          char* ip = nullptr;
          if (curl_easy_getinfo(self->_easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
            // Copied because libcurl owns the string and frees it with the handle; the peer stays
            // readable after close.
            self->_peer = std::string(ip);
          }
        }
        return length;
      }
      if (self->_head_done) return length;  // trailers
      auto colon = trimmed.find(':');
      if (colon == std::string::npos) return length;
      self->_fields.emplace_back(trim(trimmed.substr(0, colon)), trim(trimmed.substr(colon + 1)));
      return length;
    } catch (...) {
      // Exceptions must not cross libcurl's C frames; a count other than the length received makes
      // it abort the transfer.
      return 0;
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    std::size_t length = size * count;
    try {
      std::size_t used = 0;
      if (self->_target && self->_target_length < self->_target_capacity) {
        used = std::min(length, self->_target_capacity - self->_target_length);
        std::memcpy(self->_target + self->_target_length, data, used);
        self->_target_length += used;
      }
      if (used == length) return length;
      // A few pieces of slack keep libcurl from pausing on every piece, which costs
      // throughput; the body in memory stays bounded all the same. A piece partly taken
      // cannot be paused, so its rest is always held.
      if (used == 0 && self->_body.size() - self->_read_pos >= 4 * self->_chunk) {
        self->_paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      self->_body.insert(self->_body.end(), data + used, data + length);
      return length;
    } catch (...) {
      return 0;
    }
  }

  CURL* _easy = nullptr;
  CURLM* _multi = nullptr;
  curl_slist* _headers = nullptr;
  curl_slist* _connect_to = nullptr;
  std::string _url;
  IPAddress _expected;
  int _port;
  std::size_t _chunk;
  bool _added = false;
  bool _head_done = false;
  bool _finished = false;
  bool _paused = false;
  bool _refused_socket = false;
  // Meaningful only once _finished is set.
  CURLcode _result = CURLE_OK;
  long _status = 0;
  std::vector<std::pair<std::string, std::string>> _fields;
  std::optional<std::string> _peer;
  std::vector<std::uint8_t> _body;
  // Bytes of _body before this index were already handed out; when it equals the size, nothing is
  // held.
  std::size_t _read_pos = 0;
  // Borrowed from the caller and non-null only during a read; while it is null, as when body bytes
  // arrive with the headers, on_body stores them in _body.
  std::uint8_t* _target = nullptr;
  std::size_t _target_capacity = 0;
  std::size_t _target_length = 0;
};

}  // namespace

CurlDownloadTransport::CurlDownloadTransport(std::string ca_bundle) : _ca_bundle(std::move(ca_bundle)) {}

// Blocks until the final headers arrive, and throws if the transfer ends before that.
std::unique_ptr<HopResponse> CurlDownloadTransport::send(const HopRequest& request) {
  return std::make_unique<CurlResponse>(request, _ca_bundle);
}

}  // namespace velko::transfers
