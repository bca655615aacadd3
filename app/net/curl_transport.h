#pragma once

// The libcurl implementation of `HttpTransport` used by the service API client: the common
// options of curl_common.h, plus the accepted content codings of service answers (decoded by
// libcurl before the sink sees a byte) and a pool of easy handles so connections are reused.

#include "app/net/curl_common.h"
#include "app/net/http_transport.h"

#include <string>

namespace velko::net {

struct CurlTransportOptions {
  // PEM bundle of the CAs to trust; empty means the system bundle. Tests pass their own CA.
  std::string ca_bundle;
  std::string user_agent = "VelkoAiDownloader/1.23";
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlTransportOptions options = {});
  ~CurlTransport() override;

  HttpResult send(const HttpRequest& request, HttpResponseSink& sink) override;
  void close() override;

 private:
  CurlTransportOptions _options;
  curl::EasyHandlePool _pool;
};

}  // namespace velko::net
