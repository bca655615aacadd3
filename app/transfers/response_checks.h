#pragma once

#include <cstdint>
#include <string_view>

#include "app/transfers/hop_transport.h"

namespace velko::transfers {

// Whether an answer's media type fits the requested kind ("video" or "image").
bool content_type_allowed(std::string_view content_type, std::string_view kind);

// The declared body length (0 when missing); INTEGRITY when it is not all digits.
std::int64_t content_length(const HopResponse& response);

struct ContentRangeExpectation {
  std::int64_t expected_start = 0;
  std::int64_t declared_length = 0;
};
// The complete length of a 206 answer whose range starts where asked and agrees with the
// declared length; INTEGRITY otherwise.
std::int64_t content_range_total(const HopResponse& response, ContentRangeExpectation expect);

// The complete length of a 416 answer ("bytes */N"); INTEGRITY with the partial kept
// otherwise.
std::int64_t unsatisfied_content_range_total(const HopResponse& response);

// Strips the HTTP white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_header_value(std::string_view value);

}  // namespace velko::transfers
