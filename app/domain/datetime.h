#pragma once

// Dates and times. Aware times (service answers, recovery records) are OffsetDateTime: a UTC
// instant plus the offset they were written with; they compare as instants. The task view
// model keeps naive local times (LocalDateTime) read from the local clock.

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace velko {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

class OffsetDateTime {
 public:
  // 1970-01-01T00:00:00+00:00.
  OffsetDateTime() = default;
  // Throws std::invalid_argument("invalid UTC offset") unless -24 h < offset < 24 h.
  explicit OffsetDateTime(UtcTime utc, std::chrono::seconds offset = std::chrono::seconds{0});
  // The instant whose wall clock at `offset` reads `wall`.
  static OffsetDateTime from_local(LocalDateTime wall, std::chrono::seconds offset);
  // Calendar fields at `offset`; throws std::invalid_argument("invalid date") / ("invalid time")
  // for a day that does not exist or a time outside 00:00:00..23:59:59.999999.
  static OffsetDateTime from_fields(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                                    int second = 0, int microsecond = 0,
                                    std::chrono::seconds offset = std::chrono::seconds{0});
  // The system clock now, in UTC.
  static OffsetDateTime now();

  // Reads an aware ISO 8601 date and time: every "Z" is first replaced by "+00:00", then
  // parse_iso8601 below; a text without an offset (also a date alone) is refused. The offset
  // given is kept. Returns nullopt on any failure.
  static std::optional<OffsetDateTime> parse(std::string_view text);

  UtcTime utc() const noexcept { return _utc; }
  std::chrono::seconds offset() const noexcept { return _offset; }
  // The wall clock at this value's own offset.
  LocalDateTime local() const noexcept;
  // The same instant shown at another offset.
  OffsetDateTime with_offset(std::chrono::seconds offset) const { return OffsetDateTime(_utc, offset); }

  // Extended ISO 8601 at the value's offset: 2025-03-01T08:15:30.250000+00:00; the fraction
  // (six digits) only when the microseconds are not zero; offset seconds only when not zero.
  std::string to_iso8601() const;

  template <class Rep, class Period>
  OffsetDateTime operator+(std::chrono::duration<Rep, Period> d) const {
    return OffsetDateTime(_utc + std::chrono::duration_cast<std::chrono::microseconds>(d), _offset);
  }
  template <class Rep, class Period>
  OffsetDateTime operator-(std::chrono::duration<Rep, Period> d) const {
    return OffsetDateTime(_utc - std::chrono::duration_cast<std::chrono::microseconds>(d), _offset);
  }
  std::chrono::microseconds operator-(const OffsetDateTime& other) const noexcept { return _utc - other._utc; }

  // Instants compare; the offsets do not take part (+08:00 and Z of one instant are equal).
  bool operator==(const OffsetDateTime& other) const noexcept { return _utc == other._utc; }
  std::strong_ordering operator<=>(const OffsetDateTime& other) const noexcept { return _utc <=> other._utc; }

 private:
  UtcTime _utc{};
  std::chrono::seconds _offset{0};
};

// One ISO 8601 date and time as written: the wall clock and the offset, if one was given.
struct IsoDateTime {
  LocalDateTime wall{};
  std::optional<std::chrono::seconds> offset;
};

// ISO 8601 reader. Accepts: a calendar date YYYY-MM-DD or YYYYMMDD, or a week date
// YYYY-Www[-D] / YYYYWww[D]; optionally followed by one separator character of any kind and a
// time HH[:MM[:SS[(.|,)f...]]] or HHMM[SS[(.|,)f...]] (fraction cut to microseconds); then
// optionally an offset "Z" or +/-HH[[:]MM[[:]SS]] below 24 h. Years 1..9999, real calendar
// days, hours 0..23, no leap second. Nothing else may follow. nullopt on failure.
std::optional<IsoDateTime> parse_iso8601(std::string_view text);

// The local clock now (localtime_r), to the microsecond.
LocalDateTime local_now();
// The wall clock of the local time zone at an instant.
LocalDateTime to_local(UtcTime instant);

// Naive ISO 8601: YYYY-MM-DDTHH:MM:SS, with ".ffffff" appended when `with_fraction` and the
// microseconds are not zero (otherwise the fraction is cut off, not rounded).
std::string format_local_iso(LocalDateTime value, bool with_fraction = false);
// Time of day as HH:MM:SS (24-hour clock).
std::string format_time_of_day(LocalDateTime value);
// Reads a naive ISO 8601 date and time (parse_iso8601 without an offset; a date alone is
// midnight). A text with an offset is refused. nullopt on failure.
std::optional<LocalDateTime> parse_local_datetime(std::string_view text);

// Builds a wall-clock value; throws std::invalid_argument like OffsetDateTime::from_fields.
LocalDateTime make_local(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
                         int microsecond = 0);

}  // namespace velko
