#pragma once

// The download transfer engine: one resource over HTTPS into a resumable partial file,
// checked and published under its final name.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ports/transfer_engine.h"
#include "app/transfers/hop_transport.h"
#include "app/transfers/ip_address.h"
#include "app/transfers/transfer_types.h"

namespace velko::transfers {

// Host name to address texts.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// Which addresses a download may reach; production allows only global ones.
using AddressPolicy = std::function<bool(const IPAddress&)>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct PinnedUrl {
  std::string pinned_url{};
  std::string host_header{};
  IPAddress address;
};

// Returns the URL unchanged when it is https without user information to a host that is
// not local and, when written as an address, global; TransferFailure UNSAFE otherwise.
std::string validate_https_public_url(std::string_view value);

// getaddrinfo for port 443; the distinct address texts in ascending order. Throws
// std::runtime_error when resolution fails.
std::vector<std::string> system_resolver(const std::string& host);

struct HttpTransferOptions {
  // Every hop goes through this transport; none means the built-in libcurl transport. A
  // transport given here may answer without a network connection (tests).
  std::shared_ptr<HopTransport> transport{};
  double timeout_seconds = 30.0;
  int max_redirects = 4;
  std::size_t chunk_size = 262144;
  Resolver resolver{};             // none: system_resolver
  AddressPolicy address_policy{};  // none: is_global
  std::string ca_bundle{};         // trust store of the built-in transport; empty: the system's
};

class HttpTransfer final : public ports::TransferEngine<TransferCommand, TransferResult>,
                           public TaskCheckpointOps {
 public:
  explicit HttpTransfer(HttpTransferOptions options = {});

  // Runs one command to a published file; TransferFailure on every way of giving up.
  TransferResult transfer(const TransferCommand& command) override;

  bool has_task_checkpoint(const std::filesystem::path& output_dir,
                           const std::string& task_id) const override;
  void discard_task_checkpoint(const std::filesystem::path& output_dir, const std::string& task_id,
                               const std::string& publication_stem) const override;

  // Resolves and pins one hop; UNSAFE for any address outside the policy, and
  // std::invalid_argument for a port that is not 0-65535.
  PinnedUrl pin_public_url(std::string_view value) const;
  // Sends the request, following redirects by hand; returns the final answer unread.
  std::unique_ptr<HopResponse> open_final(HopTransport& client, const std::string& request_url,
                                          const HeaderList& headers) const;
  // UNSAFE (response closed) unless the answer came from the pinned address.
  void validate_connected_peer(HopResponse& response, const IPAddress& expected_peer) const;
  // Returns when neither paused nor cancelled; CANCELLED once the cancel flag is set.
  static void wait_for_control(const TransferCommand& command);

  double connect_timeout_seconds() const { return _connect_timeout; }
  double read_timeout_seconds() const { return _read_timeout; }
  int max_redirects() const { return _max_redirects; }
  std::size_t chunk_size() const { return _chunk_size; }

 private:
  std::shared_ptr<HopTransport> _transport;  // as given; none means the built-in one
  std::shared_ptr<HopTransport> _client;     // the transport hops actually use
  double _connect_timeout;
  double _read_timeout;
  int _max_redirects;
  std::size_t _chunk_size;
  Resolver _resolver;
  AddressPolicy _address_policy;
};

}  // namespace velko::transfers
