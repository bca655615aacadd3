/*
 * Converts between ISO 8601 text, wall-clock fields and instants that carry a UTC offset. Reading
 * works on code points: date_length finds where the date ends, parse_date reads that part, and
 * parse_clock reads both the time and the offset after it. OffsetDateTime keeps the instant in UTC
 * beside its offset and derives the wall time on demand. Bad text yields nullopt, while bad
 * numeric fields or offsets throw std::invalid_argument. Its parse demands an offset, and
 * parse_local_datetime refuses one.
 */
#include "app/domain/datetime.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "app/domain/text.h"

namespace velko {
namespace {

using namespace std::chrono;

// Both bounds are exclusive, so 23:59:59 is the largest offset either way.
constexpr seconds MAX_OFFSET = hours{24};

bool valid_offset(seconds offset) { return offset > -MAX_OFFSET && offset < MAX_OFFSET; }

LocalDateTime build_local(int year, unsigned month, unsigned day, int hour, int minute, int second,
                          int microsecond) {
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // The year is tested as the int passed in, because chrono::year holds a much smaller range and
  // an outsized value would not survive the conversion. ok() then catches days such as 30
  // February.
  if (year < 1 || year > 9999 || !ymd.ok()) throw std::invalid_argument("invalid date");
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || microsecond < 0 ||
      microsecond > 999999) {
    throw std::invalid_argument("invalid time");
  }
  return LocalDateTime{local_days{ymd}.time_since_epoch()} + hours{hour} + minutes{minute} + seconds{second} +
         microseconds{microsecond};
}

// The unsigned and long members match the %u and %ld conversions in the formatters below; changing
// a type means changing those formats too.
struct Fields {
  int year;
  unsigned month, day;
  long hour, minute, second, micro;
};

Fields split(LocalDateTime t) {
  // floor rounds towards the past, so the time of day stays non-negative before 1970: one
  // microsecond before the epoch is 1969-12-31 23:59:59.999999.
  const auto day_start = floor<days>(t);
  const year_month_day ymd{day_start};
  const hh_mm_ss<microseconds> tod{t - day_start};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), long(tod.hours().count()),
          long(tod.minutes().count()), long(tod.seconds().count()), long(tod.subseconds().count())};
}

// ---- ISO 8601 reading, on code points -------------------------------------------------------

// Reads exactly `n` ASCII digits at `pos`.
bool digits(const std::u32string& s, std::size_t pos, std::size_t n, int& out) {
  // On failure out keeps its old value. The bound is the end of the whole string, so a caller
  // reading a shorter range must check its own end.
  if (pos + n > s.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!text::is_ascii_digit(s[pos + i])) return false;
    value = value * 10 + int(s[pos + i] - U'0');
  }
  out = value;
  return true;
}

// Where the date ends: the date forms have 7, 8 or 10 characters, told apart by the hyphen
// and the week marker (the time may follow after one separator of any kind).
std::size_t date_length(const std::u32string& s) {
  // Needs at least 7 characters, since s[4] and s[5] are read unchecked; parse_iso8601 refuses
  // shorter text first. A result of 0 means no valid split.
  const std::size_t len = s.size();
  if (len == 7) return 7;
  if (s[4] == U'-') {
    if (s[5] != U'W') return 10;
    // A hyphen here may lead to a weekday or be the separator before a time. "2024-W05-3T10:30"
    // has 'T' at index 10, so the date is 10 long; "2024-W05-10:30" has a digit there, so the date
    // is 8 long and the time is 10:30.
    if (len > 8 && s[8] == U'-') {
      if (len == 9) return 0;
      // YYYY-Www-D or YYYY-Www followed by "-" as the separator and a time
      if (len > 10 && text::is_ascii_digit(s[10])) return 8;
      return 10;
    }
    return 8;
  }
  if (s[4] == U'W') {
    // Finds the end of the digits after YYYYWww. "2024W05T10" stops at 7 and "2024W053T10" at 8,
    // which is the date length in both cases.
    std::size_t idx = 7;
    while (idx < len && text::is_ascii_digit(s[idx])) ++idx;
    if (idx < 9) return idx;
    // The digits ran on through the separator. Time digits come in pairs, so parity shows whether
    // a weekday is present: "2024W05" with separator 0 and 1030 ends at 12, giving 7, and with a
    // weekday digit added it ends at 13, giving 8.
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

// Monday of ISO week 1: the week that holds January 4.
sys_days week1_monday(int year) {
  const sys_days jan4{std::chrono::year{year} / January / 4};
  // iso_encoding runs from 1 for Monday to 7 for Sunday. 4 January 2024 is a Thursday, so 3 days
  // are taken off, giving 1 January; for 2026 it is a Sunday, giving 29 December 2025.
  return jan4 - days{weekday{jan4}.iso_encoding() - 1};
}

std::optional<local_days> iso_week_date(int year, int week, int day_of_week) {
  if (year < 1 || year > 9999 || week < 1 || week > 53 || day_of_week < 1 || day_of_week > 7) return std::nullopt;
  const sys_days monday = week1_monday(year);
  // Week 53 exists only if it ends before the next year's week 1 starts. For 2020 both sides are 4
  // January 2021, so it is accepted; for 2024 it would end on 6 January 2025, past the start on 30
  // December, so it is refused.
  if (week == 53 && monday + weeks{53} > week1_monday(year + 1)) return std::nullopt;
  const sys_days result = monday + weeks{week - 1} + days{day_of_week - 1};
  const year_month_day ymd{result};
  // A week date can leave its own year: 9999-W52-6 falls on 1 January 10000, which the four-digit
  // formats cannot hold.
  if (int(ymd.year()) < 1 || int(ymd.year()) > 9999) return std::nullopt;
  return local_days{result.time_since_epoch()};
}

std::optional<local_days> parse_date(const std::u32string& s) {
  int year = 0;
  if (!digits(s, 0, 4, year)) return std::nullopt;
  const bool dashed = s.size() > 4 && s[4] == U'-';
  std::size_t pos = dashed ? 5 : 4;
  if (pos < s.size() && s[pos] == U'W') {
    int week = 0;
    if (!digits(s, pos + 1, 2, week)) return std::nullopt;
    pos += 3;
    // A week without a weekday means its Monday.
    int day_of_week = 1;
    if (pos < s.size()) {
      if (dashed) {
        if (s[pos] != U'-') return std::nullopt;
        ++pos;
      }
      if (!digits(s, pos, 1, day_of_week)) return std::nullopt;
      ++pos;
    }
    if (pos != s.size()) return std::nullopt;
    return iso_week_date(year, week, day_of_week);
  }
  int month = 0;
  int day = 0;
  if (!digits(s, pos, 2, month)) return std::nullopt;
  pos += 2;
  if (dashed) {
    if (pos >= s.size() || s[pos] != U'-') return std::nullopt;
    ++pos;
  }
  if (!digits(s, pos, 2, day)) return std::nullopt;
  pos += 2;
  // Nothing may be left over after the day. Four digits cannot exceed 9999, so only year 0 needs
  // refusing here.
  if (pos != s.size() || year < 1) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month(unsigned(month)),
                           std::chrono::day(unsigned(day))};
  if (!ymd.ok()) return std::nullopt;
  return local_days{ymd};
}

// HH[:MM[:SS]] or HH[MM[SS]], the two styles not mixed; a fraction only after the seconds
// when `allow_fraction`.
std::optional<microseconds> parse_clock(const std::u32string& s, std::size_t begin, std::size_t end,
                                        bool allow_fraction) {
  int parts[3] = {0, 0, 0};
  std::size_t pos = begin;
  int count = 0;
  bool colons = false;
  while (count < 3) {
    if (count > 0) {
      // Ending after the hour or the minutes is fine; the missing parts stay 0.
      if (pos == end) break;
      const bool colon = s[pos] == U':';
      // The character after the hour fixes the style. In "10:3045" the missing second colon ends
      // the loop, and the leftover "45" is refused below.
      if (count == 1) colons = colon;
      if (colon != colons) break;
      if (colon) ++pos;
    }
    // The test against end keeps the digits of a following offset from being read as time. It also
    // refuses an empty range and a trailing colon.
    if (pos + 2 > end || !digits(s, pos, 2, parts[count])) return std::nullopt;
    pos += 2;
    ++count;
  }
  int micro = 0;
  if (pos < end && count == 3 && allow_fraction && (s[pos] == U'.' || s[pos] == U',')) {
    ++pos;
    const std::size_t first = pos;
    // The first digit is worth 100000 microseconds, so ".5" gives 500000. After six digits scale
    // reaches 0 and the rest are skipped, so ".1234567" is cut to 123456, not rounded.
    int scale = 100000;
    while (pos < end && text::is_ascii_digit(s[pos])) {
      if (scale > 0) {
        micro += int(s[pos] - U'0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos != end) return std::nullopt;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return hours{parts[0]} + minutes{parts[1]} + seconds{parts[2]} + microseconds{micro};
}

}  // namespace

// ---- OffsetDateTime -------------------------------------------------------------------------

OffsetDateTime::OffsetDateTime(UtcTime utc, seconds offset) : _utc(utc), _offset(offset) {
  if (!valid_offset(offset)) throw std::invalid_argument("invalid UTC offset");
}

OffsetDateTime OffsetDateTime::from_local(LocalDateTime wall, seconds offset) {
  // The wall time runs ahead of UTC by the offset, so 12:00 at +02:00 is stored as 10:00 UTC.
  return OffsetDateTime(UtcTime{wall.time_since_epoch()} - offset, offset);
}

OffsetDateTime OffsetDateTime::from_fields(int year, unsigned month, unsigned day, int hour, int minute, int second,
                                           int microsecond, seconds offset) {
  return from_local(build_local(year, month, day, hour, minute, second, microsecond), offset);
}

OffsetDateTime OffsetDateTime::now() { return OffsetDateTime(time_point_cast<microseconds>(system_clock::now())); }

LocalDateTime OffsetDateTime::local() const noexcept { return LocalDateTime{(_utc + _offset).time_since_epoch()}; }

std::string OffsetDateTime::to_iso8601() const {
  std::string out = format_local_iso(local(), true);
  const long total = long(_offset.count());
  // The sign is split off first, so that division works on a positive number: -19800 seconds gives
  // magnitude 19800 and prints "-05:30".
  const long magnitude = total < 0 ? -total : total;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", total < 0 ? '-' : '+', magnitude / 3600,
                (magnitude / 60) % 60);
  out += buffer;
  if (magnitude % 60 != 0) {
    std::snprintf(buffer, sizeof buffer, ":%02ld", magnitude % 60);
    out += buffer;
  }
  return out;
}

std::optional<OffsetDateTime> OffsetDateTime::parse(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size() + 8);
  for (const char c : text) {
    // Each 'Z' is replaced wherever it stands, which is possible bytewise because an ASCII byte
    // does not occur inside a longer UTF-8 sequence. A lower-case 'z' stays as it is.
    if (c == 'Z') {
      replaced += "+00:00";
    } else {
      replaced += c;
    }
  }
  const auto parsed = parse_iso8601(replaced);
  // Text without an offset does not name an instant, so it is refused rather than taken as UTC.
  if (!parsed || !parsed->offset) return std::nullopt;
  return from_local(parsed->wall, *parsed->offset);
}

// ---- reading --------------------------------------------------------------------------------

std::optional<IsoDateTime> parse_iso8601(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  const std::u32string s = text::to_utf32(text);
  // Seven characters is the shortest date form, YYYYWww, and date_length relies on this minimum.
  if (s.size() < 7) return std::nullopt;
  const std::size_t date_len = date_length(s);
  if (date_len == 0) return std::nullopt;
  const auto day = parse_date(s.substr(0, std::min(date_len, s.size())));
  if (!day) return std::nullopt;

  IsoDateTime result;
  result.wall = LocalDateTime{day->time_since_epoch()};
  // The time stays at midnight and no offset is set, so "2024-01-05T" reads the same as
  // "2024-01-05".
  if (s.size() <= date_len + 1) return result;  // a date, maybe with a bare separator

  const std::size_t time_begin = date_len + 1;
  // The search starts after the separator, so hyphens in the date, or one used as the separator,
  // are not taken for an offset sign.
  std::size_t zone = time_begin;
  while (zone < s.size() && s[zone] != U'+' && s[zone] != U'-' && s[zone] != U'Z') ++zone;
  const auto clock = parse_clock(s, time_begin, zone, true);
  if (!clock) return std::nullopt;
  result.wall += *clock;
  if (zone == s.size()) return result;

  if (s[zone] == U'Z') {
    if (zone + 1 != s.size()) return std::nullopt;
    result.offset = seconds{0};
    return result;
  }
  // The offset may have seconds but no fraction, so the cast to seconds below loses nothing. A
  // sign with nothing after it is refused.
  const auto magnitude = parse_clock(s, zone + 1, s.size(), false);
  if (!magnitude || *magnitude >= MAX_OFFSET) return std::nullopt;
  const auto offset = duration_cast<seconds>(*magnitude);
  result.offset = s[zone] == U'-' ? -offset : offset;
  return result;
}

// ---- local time -----------------------------------------------------------------------------

LocalDateTime to_local(UtcTime instant) {
  // The C library works in whole seconds. Flooring leaves a non-negative remainder even before
  // 1970, and it is added back at the end.
  const auto whole = floor<seconds>(instant);
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(whole));
  std::tm tm{};
  // localtime_r fills the local tm instead of storage shared between threads.
  if (localtime_r(&t, &tm) == nullptr) throw std::runtime_error("local time unavailable");
  const year_month_day ymd{std::chrono::year{tm.tm_year + 1900}, std::chrono::month(unsigned(tm.tm_mon + 1)),
                           std::chrono::day(unsigned(tm.tm_mday))};
  // tm_sec may be 60 on systems with leap seconds; fold it into the next minute's start.
  return LocalDateTime{local_days{ymd}.time_since_epoch()} + hours{tm.tm_hour} + minutes{tm.tm_min} +
         seconds{std::min(tm.tm_sec, 59)} + (instant - whole);
}

LocalDateTime local_now() { return to_local(time_point_cast<microseconds>(system_clock::now())); }

std::string format_local_iso(LocalDateTime value, bool with_fraction) {
  const Fields f = split(value);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld", f.year, f.month, f.day, f.hour, f.minute,
                f.second);
  std::string out = buffer;
  // A zero fraction is left out, so the length of the text varies: 10:00:00 has no decimals, while
  // 5 microseconds print as ".000005".
  if (with_fraction && f.micro != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", f.micro);
    out += buffer;
  }
  return out;
}

std::string format_time_of_day(LocalDateTime value) {
  const Fields f = split(value);
  char buffer[64];
  // Any fraction is dropped, not rounded, so 10:00:00.9 still prints as 10:00:00.
  std::snprintf(buffer, sizeof buffer, "%02ld:%02ld:%02ld", f.hour, f.minute, f.second);
  return buffer;
}

std::optional<LocalDateTime> parse_local_datetime(std::string_view text) {
  const auto parsed = parse_iso8601(text);
  // Text with an offset is refused, because returning its wall time alone would silently lose the
  // zone.
  if (!parsed || parsed->offset) return std::nullopt;
  return parsed->wall;
}

LocalDateTime make_local(int year, unsigned month, unsigned day, int hour, int minute, int second, int microsecond) {
  return build_local(year, month, day, hour, minute, second, microsecond);
}

}  // namespace velko
