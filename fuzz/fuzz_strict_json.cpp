// The strict reader of decrypted answers: any bytes either refuse with ProtocolError or give an
// object whose canonical form reads back to the same canonical form.
#include "app/api/json_rules.h"
#include "app/domain/errors.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  velko::api::Json value;
  try {
    value = velko::api::strict_json_loads(raw);
  } catch (const velko::domain::ProtocolError&) {
    return 0;
  }
  std::string canonical;
  try {
    canonical = velko::api::canonical_json_bytes(value);
  } catch (const velko::domain::ProtocolError&) {
    return 0;  // within the reader's limits but longer than one canonical record may be
  }
  const velko::api::Json again = velko::api::strict_json_loads(canonical);
  if (velko::api::canonical_json_bytes(again) != canonical) std::abort();
  return 0;
}
