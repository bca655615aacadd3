#pragma once

// The libcurl transport of the downloads. On top of the options every request of the
// program shares it pins the connection to the vetted address (the TLS name and the
// certificate check stay the host's), refuses any socket to another address, asks for the
// identity encoding and hands the body out piece by piece as the transfer reads it.

#include <memory>
#include <string>

#include "app/transfers/hop_transport.h"

namespace velko::transfers {

class CurlDownloadTransport final : public HopTransport {
 public:
  // `ca_bundle` empty: the system's trust store.
  explicit CurlDownloadTransport(std::string ca_bundle = {});
  std::unique_ptr<HopResponse> send(const HopRequest& request) override;

 private:
  std::string _ca_bundle;
};

}  // namespace velko::transfers
