/*
 * Pins how date-time text is read, compared and written, both for values carrying a UTC offset and
 * for local values without one. Offset values pass through parse and are checked by their ISO
 * text, which exposes the stored offset as well as the instant. Conversions to local time depend
 * on the process-wide TZ setting, so that test runs in a fixture that sets the zone and puts the
 * old one back.
 */
#include "app/domain/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace velko {
namespace {

using namespace std::chrono;

TEST(OffsetDateTime, AwareReadingTable) {
  struct Case {
    std::string text;
    const char* iso;  // nullptr: refused
  };
  // Week dates resolve to calendar dates and may cross a year: week 1 of 2025 begins on Monday
  // 2024-12-30, so day 5 of it is 2025-01-03, and a week without a day means its Monday. Year 1 at
  // +01:00 is accepted even though its UTC instant falls an hour before that year begins. A
  // fraction may follow a comma or a point, and digits past the sixth are dropped.
  const std::vector<Case> cases = {
      {"2025-03-01T08:15:30Z", "2025-03-01T08:15:30+00:00"},
      {"2025-03-01T16:15:30+08:00", "2025-03-01T16:15:30+08:00"},
      {"20250301T161530+0800", "2025-03-01T16:15:30+08:00"},
      {"2025-03-01 08:15:30+08", "2025-03-01T08:15:30+08:00"},
      {"2025-03-01x08:15Z", "2025-03-01T08:15:00+00:00"},                 // any separator
      {"2025-03-01\xE6\x97\xA5" "08:15Z", "2025-03-01T08:15:00+00:00"},   // even a non-ASCII one
      {"20250301 161530,1234567+0800", "2025-03-01T16:15:30.123456+08:00"},  // cut, not rounded
      {"2025-03-01T16:15:30.25-05:30:15", "2025-03-01T16:15:30.250000-05:30:15"},
      {"2025-03-01T081530.5Z", "2025-03-01T08:15:30.500000+00:00"},
      {"2025-W01-1T00:00+08:00", "2024-12-30T00:00:00+08:00"},
      {"2020-W53-7T12:00:00+00:00", "2021-01-03T12:00:00+00:00"},
      {"2025W015T08Z", "2025-01-03T08:00:00+00:00"},
      {"2025-W01T08Z", "2024-12-30T08:00:00+00:00"},
      {"2024-02-29T00:00Z", "2024-02-29T00:00:00+00:00"},
      {"2025-03-01T08:15:30+23:59", "2025-03-01T08:15:30+23:59"},
      {"0001-01-01T00:00+01:00", "0001-01-01T00:00:00+01:00"},
      // refused
      {"2025-03-01T08:15:30", nullptr},          // no offset
      {"2025-03-01", nullptr},                   // a date alone
      {"2025-03-01T", nullptr},
      {"2025-03-01T24:00:00+00:00", nullptr},
      {"2025-03-01T08:15:60Z", nullptr},         // no leap second
      {"2025-02-29T00:00Z", nullptr},
      {"0000-01-01T00:00Z", nullptr},
      {"2021-W53T00+00", nullptr},               // 2021 has 52 weeks
      {"2025001T00+00", nullptr},                // ordinal dates are not read
      {"2025-03-01T08:1530Z", nullptr},          // mixed basic and extended time
      {"2025-0301T08:15Z", nullptr},             // mixed date styles
      {"2025-03-01T08:15:30+24:00", nullptr},
      {"2025-03-01T08:15:30.Z", nullptr},
      {"2025-03-01T08.5Z", nullptr},             // a fraction belongs to the seconds
      {"2025-03-01T08:15:30z", nullptr},         // only an upper-case Z
      {"2025-03-01T08:15:30Z ", nullptr},
      {"2025-03-01T08:15:30+08:00Z", nullptr},
      {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95-03-01T00:00Z", nullptr},  // full-width digits
      {"2025-03-01T08:15:30\xFF", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = OffsetDateTime::parse(c.text);
    if (c.iso == nullptr) {
      // The streamed part is evaluated only when the check fails, which is exactly when parsed
      // holds a value, so the dereference is valid.
      EXPECT_FALSE(parsed.has_value()) << c.text << " -> " << parsed->to_iso8601();
    } else {
      // Has to be fatal, since the next line dereferences the result.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->to_iso8601(), c.iso) << c.text;
    }
  }
}

TEST(OffsetDateTime, ComparesAsInstantsAndKeepsItsOffset) {
  const auto utc = *OffsetDateTime::parse("2025-03-01T08:15:30Z");
  const auto east = *OffsetDateTime::parse("2025-03-01T16:15:30+08:00");
  // Equality looks at the instant alone: 16:15:30 at +08:00 is 08:15:30 UTC. Code that cares about
  // the offset must compare it separately, as the next line does.
  EXPECT_EQ(utc, east);
  EXPECT_EQ(east.offset(), hours{8});
  EXPECT_EQ(utc.utc(), east.utc());
  EXPECT_LT(utc, *OffsetDateTime::parse("2025-03-01T16:15:31+08:00"));
  // Changing the offset moves the wall clock and keeps the instant, whereas adding a duration
  // moves the instant and keeps the offset.
  EXPECT_EQ(east.with_offset(seconds{0}).to_iso8601(), "2025-03-01T08:15:30+00:00");
  EXPECT_EQ((east + days{7}).to_iso8601(), "2025-03-08T16:15:30+08:00");
  EXPECT_EQ(east - utc, microseconds{0});
  EXPECT_EQ(OffsetDateTime::from_fields(2024, 3, 1, 10, 0, 0, 0, hours{8}).to_iso8601(), "2024-03-01T10:00:00+08:00");
  EXPECT_EQ(OffsetDateTime().to_iso8601(), "1970-01-01T00:00:00+00:00");
}

TEST(OffsetDateTime, RefusesImpossibleValues) {
  // Offsets must lie strictly inside 24 hours in both directions; one second less than a full day
  // is the largest accepted here.
  EXPECT_THROW(OffsetDateTime(UtcTime{}, hours{24}), std::invalid_argument);
  EXPECT_THROW(OffsetDateTime(UtcTime{}, -hours{24}), std::invalid_argument);
  EXPECT_NO_THROW(OffsetDateTime(UtcTime{}, hours{24} - seconds{1}));
  EXPECT_THROW(OffsetDateTime::from_fields(2025, 2, 29), std::invalid_argument);
  EXPECT_THROW(OffsetDateTime::from_fields(2025, 1, 1, 24), std::invalid_argument);
}

// The round trip is exact only while now() holds no finer precision than the written form can
// carry.
TEST(OffsetDateTime, WrittenFormReadsBack) {
  const auto now = OffsetDateTime::now();
  const auto back = OffsetDateTime::parse(now.to_iso8601());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, now);
  EXPECT_EQ(now.offset(), seconds{0});
}

// Local times depend on the zone; pin one with a fixed rule for the duration of a test.
class LocalZone : public testing::Test {
 protected:
  // The old value is copied before setenv, because the pointer from getenv may not survive a
  // change to the environment. POSIX zone strings count westward, so CST-8 means eight hours ahead
  // of UTC. The tzset call makes the C library pick up the change.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) _saved = tz;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  // An unset TZ and an empty TZ mean different things, so the variable is removed when there was
  // none before. Without this step later tests in the same process would run in the pinned zone.
  void TearDown() override {
    if (_saved) {
      ::setenv("TZ", _saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty means TZ was not set when the test began.
  std::optional<std::string> _saved;
};

TEST_F(LocalZone, LocalClockFollowsTheZone) {
  const auto instant = OffsetDateTime::parse("2025-03-01T23:59:59.5Z")->utc();
  const LocalDateTime local = to_local(instant);
  // Eight hours after 23:59:59.5 is 07:59:59.5 on the following day, so the date has to roll over
  // together with the hour.
  EXPECT_EQ(format_local_iso(local, true), "2025-03-02T07:59:59.500000");
  EXPECT_EQ(format_local_iso(local), "2025-03-02T07:59:59");  // cut, not rounded
  EXPECT_EQ(format_time_of_day(local), "07:59:59");
  // The current time cannot be predicted, so only its shape is checked. The fatal size check
  // guards the indexing, and since hours have two digits, a text comparison with 24 bounds them.
  const std::string clock = format_time_of_day(local_now());
  ASSERT_EQ(clock.size(), 8u);
  EXPECT_TRUE(clock[2] == ':' && clock[5] == ':' && clock < "24") << clock;
}

TEST(LocalDateTime, NaiveReading) {
  EXPECT_EQ(parse_local_datetime("2025-03-01T08:15:30"), make_local(2025, 3, 1, 8, 15, 30));
  EXPECT_EQ(parse_local_datetime("2025-03-01T08:15:30.123456"), make_local(2025, 3, 1, 8, 15, 30, 123456));
  // A date alone reads as midnight here, while the offset reader refuses it. The two readers also
  // split on offsets: text with one is refused by this reader.
  EXPECT_EQ(parse_local_datetime("2025-03-01"), make_local(2025, 3, 1));
  EXPECT_FALSE(parse_local_datetime("2025-03-01T08:15:30+08:00").has_value());
  EXPECT_FALSE(parse_local_datetime("2025-03-01T08:15:30Z").has_value());
  EXPECT_FALSE(parse_local_datetime("yesterday").has_value());
  // Years are padded to four digits, so 987 is written 0987.
  EXPECT_EQ(format_local_iso(make_local(987, 6, 5, 4, 3, 2)), "0987-06-05T04:03:02");
}

}  // namespace
}  // namespace velko
