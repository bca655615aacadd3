#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/transfers/ip_address.h"

namespace velko::transfers {

// One GET of a download hop. The connection goes to `address`:`port` while the TLS server
// name and certificate check use `server_name`.
struct HopRequest {
  std::string server_name{};  // host as split: lower case, no brackets
  int port = 443;
  std::string target{};       // path and query, as sent in the request line
  IPAddress address = IPAddress::v4({0, 0, 0, 0});
  std::vector<std::pair<std::string, std::string>> headers{};  // exactly these are sent
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};
  std::size_t chunk_size = 262144;
};

// A hop's answer: status and headers are in, the body is still unread.
class HopResponse {
 public:
  virtual ~HopResponse() = default;
  virtual int status() const = 0;
  // Case-insensitive; repeated headers joined with ", "; "" when missing.
  virtual std::string header(std::string_view name) const = 0;
  // False when the answer came over no network connection (a test transport).
  virtual bool has_network_stream() const = 0;
  // The address text of the connected peer; none when it cannot be read.
  virtual std::optional<std::string> peer_address() const = 0;
  // Reads up to buffer.size() body bytes; 0 at the end of the body. Throws TransportError.
  virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
  virtual void close() = 0;
};

class HopTransport {
 public:
  virtual ~HopTransport() = default;
  // Sends the request and returns once the answer's head has arrived. Throws
  // TransportError for time-outs and broken connections.
  virtual std::unique_ptr<HopResponse> send(const HopRequest& request) = 0;
};

// A time-out or broken connection: the download may be tried again.
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(bool timed_out)
      : std::runtime_error(timed_out ? "transfer timed out" : "transfer connection failed"),
        _timed_out(timed_out) {}
  bool timed_out() const { return _timed_out; }

 private:
  bool _timed_out;
};

}  // namespace velko::transfers
