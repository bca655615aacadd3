#pragma once

// Strict readers of the service's answer bodies. Nothing in an answer is trusted: every object
// must hold exactly its keys, every member exactly its JSON type and size, and every record
// must pass its own checks. A parser returns a complete record or throws ProtocolError; it never
// fills in a default, converts a type or hands out part of an answer.

#include "app/api/json_rules.h"
#include "app/domain/errors.h"
#include "app/domain/account.h"
#include "app/domain/resource.h"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::api {

domain::LoginSession parse_login(const Json& value);
// Returns only for an answer that confirms the revocation.
void parse_logout(const Json& value);
domain::AccountSnapshot parse_bootstrap(const Json& value, bool expected_authenticated);
domain::AnalysisResult parse_analysis(const Json& value, const std::string& expected_request_id,
                                      bool expected_authenticated);
domain::AnalysisRelease parse_release(const Json& value, bool expected_authenticated);

inline constexpr std::size_t MAX_VIDEO_CANDIDATES = 128;
inline constexpr std::size_t MAX_IMAGE_CANDIDATES = 1024;

// The field readers under the parsers; each throws ProtocolError.
namespace detail {

// True exactly when the answer's "schema_version" is the JSON integer 3.
bool is_schema_3(const Json& value);
const Json& read_exact(const Json& value, std::initializer_list<std::string_view> keys);
const Json& read_exact(const Json& value, const std::vector<std::string_view>& keys);
std::string read_text(const Json& value, std::size_t maximum, bool allow_empty = false);
std::int64_t read_integer(const Json& value);
bool read_boolean(const Json& value);
OffsetDateTime read_datetime(const Json& value);
std::optional<OffsetDateTime> read_optional_datetime(const Json& value);
std::string read_first_party_link(const Json& value);
domain::QuotaSnapshot read_quota(const Json& value, bool resets_at_required);
domain::QuotaSnapshot read_display_quota(const Json& value, bool resets_at_required);
domain::QuotaSnapshot read_permanent_quota(const Json& value, bool resets_at_required, bool signed_in);
domain::QuotaSnapshot unavailable_permanent_quota();

// Runs `build`; any fault other than a ProtocolError (a record's own check, an enumeration
// lookup, a size check of a secret) becomes a ProtocolError without its cause.
template <class F>
auto guarded(F&& build) -> decltype(build()) {
  try {
    return build();
  } catch (const domain::ProtocolError&) {
    throw;
  } catch (...) {
    throw domain::ProtocolError();
  }
}

}  // namespace detail
}  // namespace velko::api
