// The answer parsers and the two plain readers (the wire object, the announcement document).
// Any bytes must end in a record or a ProtocolError, nothing else.
#include "app/api/contracts.h"
#include "app/api/velko_client.h"
#include "app/domain/errors.h"

#include <cstdint>
#include <string_view>

namespace {

template <class F>
void quietly(F&& parse) {
  try {
    parse();
  } catch (const velko::domain::ProtocolError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velko::api;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  quietly([&] { VelkoApiClient::_strict_wire_json(raw); });
  quietly([&] { VelkoApiClient::_strict_announcement_json(raw); });
  Json value;
  try {
    value = strict_json_loads(raw);
  } catch (const velko::domain::ProtocolError&) {
    return 0;
  }
  for (bool authenticated : {false, true}) {
    quietly([&] { parse_bootstrap(value, authenticated); });
    quietly([&] { parse_analysis(value, "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f", authenticated); });
    quietly([&] { parse_release(value, authenticated); });
  }
  quietly([&] { parse_login(value); });
  quietly([&] { parse_logout(value); });
  return 0;
}
