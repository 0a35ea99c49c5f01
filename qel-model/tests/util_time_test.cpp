/*
 * These tests check the conversion between Timestamp, a count of microseconds since the epoch, and
 * two text forms: RFC 3339 and PostgreSQL's timestamptz output. Expected instants are built with
 * std::chrono's calendar, so the code under test is not measured against itself. Formatting is
 * checked against literals, then fed back through the parsers, and each parser has one table of
 * texts it must take and one it must refuse.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using std::chrono::microseconds;

// Takes a raw count, for instants easier to state relative to the epoch: -1 is the last
// microsecond of 1969.
Timestamp at_us(long long us) { return Timestamp{microseconds{us}}; }

// Microseconds since the epoch of a UTC wall-clock time, via std::chrono.
Timestamp utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, long long us = 0) {
  using namespace std::chrono;
  // Years are astronomical, so year 0 is a real year, the one before year 1. The sum takes the
  // finest unit, microseconds, so nothing is rounded.
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + microseconds{us};
}

struct FormatCase {
  Timestamp t;
  std::string rfc3339;
  std::string pg;
};

TEST(TimeFormat, Rfc3339AndPostgresText) {
  // The RFC 3339 form prints no fraction, three digits or six, whichever is the shortest that
  // loses nothing: 120'000 gives .120 but 123'456 gives .123456. The PostgreSQL form prints none
  // or all six. Outside years 0 to 9999 the first uses a sign, while the second counts years
  // before 1 as BC, so year y becomes 1 - y: 0 is 1 BC and -1 is 2 BC.
  const std::vector<FormatCase> cases = {
      {utc(2024, 5, 1, 12), "2024-05-01T12:00:00Z", "2024-05-01 12:00:00+00"},
      {utc(2024, 5, 1, 12, 0, 0, 500'000), "2024-05-01T12:00:00.500Z", "2024-05-01 12:00:00.500000+00"},
      {utc(2024, 5, 1, 12, 0, 0, 123'456), "2024-05-01T12:00:00.123456Z", "2024-05-01 12:00:00.123456+00"},
      {utc(2024, 5, 1, 12, 0, 0, 120'000), "2024-05-01T12:00:00.120Z", "2024-05-01 12:00:00.120000+00"},
      {utc(2024, 5, 1, 12, 0, 0, 1), "2024-05-01T12:00:00.000001Z", "2024-05-01 12:00:00.000001+00"},
      {at_us(0), "1970-01-01T00:00:00Z", "1970-01-01 00:00:00+00"},
      // Before the epoch the fraction still counts forward from the second.
      {at_us(-1), "1969-12-31T23:59:59.999999Z", "1969-12-31 23:59:59.999999+00"},
      {at_us(-500'000), "1969-12-31T23:59:59.500Z", "1969-12-31 23:59:59.500000+00"},
      {utc(1900, 2, 28, 23, 59, 59), "1900-02-28T23:59:59Z", "1900-02-28 23:59:59+00"},
      {utc(2000, 2, 29), "2000-02-29T00:00:00Z", "2000-02-29 00:00:00+00"},
      {utc(1, 1, 1), "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00"},
      {utc(9999, 12, 31, 23, 59, 59, 999'999), "9999-12-31T23:59:59.999999Z",
       "9999-12-31 23:59:59.999999+00"},
      {utc(10000, 1, 1), "+10000-01-01T00:00:00Z", "10000-01-01 00:00:00+00"},
      {utc(0, 12, 31), "0000-12-31T00:00:00Z", "0001-12-31 00:00:00+00 BC"},
      {utc(-1, 1, 1), "-0001-01-01T00:00:00Z", "0002-01-01 00:00:00+00 BC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.rfc3339);
    EXPECT_EQ(format_pg_timestamptz(c.t), c.pg);
  }
}

TEST(TimeFormat, RoundTripsThroughBothParsers) {
  // All of these lie in years 1 to 9999, where both parsers accept what the formatters write.
  // Outside that range a round trip can fail by design: year 10000 is refused by parse_rfc3339,
  // and BC dates by parse_pg_timestamptz.
  const std::vector<Timestamp> instants = {
      at_us(0), at_us(-1), at_us(1), utc(2024, 5, 1, 12, 0, 0, 123'456), utc(1969, 7, 20, 20, 17, 40),
      utc(9999, 12, 31, 23, 59, 59, 999'999), utc(1, 1, 1), utc(2100, 3, 1, 0, 0, 0, 10)};
  for (auto t : instants) {
    auto a = parse_rfc3339(format_rfc3339(t));
    ASSERT_TRUE(a) << format_rfc3339(t) << ": " << a.error();
    EXPECT_EQ(*a, t);
    auto b = parse_pg_timestamptz(format_pg_timestamptz(t));
    ASSERT_TRUE(b) << format_pg_timestamptz(t) << ": " << b.error();
    EXPECT_EQ(*b, t);
  }
}

TEST(TimeFormat, NowHasMicrosecondPrecisionAndIsCurrent) {
  const auto before = std::chrono::system_clock::now();
  const Timestamp now = now_utc();
  EXPECT_LE(now, std::chrono::system_clock::now());
  // The system clock may tick finer than a microsecond. Without rounding the first reading down, a
  // now_utc() taken in the same microsecond could seem to come before it.
  EXPECT_GE(now, std::chrono::floor<microseconds>(before));
}

struct ParseCase {
  std::string text;
  Timestamp expected;
};

TEST(TimeParse, Rfc3339Accepted) {
  const Timestamp noon = utc(2024, 5, 1, 12);
  // The offset is subtracted from the written time to get UTC: 14:00 at +02:00 and 06:30 at -05:30
  // are both noon. That can move the date too, as 00:30 on May 2 at +12:30 is noon on May 1, and
  // 23:30 on December 31 at -01:00 falls in the next year.
  const std::vector<ParseCase> cases = {
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01t12:00:00z", noon},
      {"2024-05-01 12:00:00Z", noon},
      {"2024-05-01T14:00:00+02:00", noon},
      {"2024-05-01T06:30:00-05:30", noon},
      {"2024-05-01T12:00:00+00:00", noon},
      {"2024-05-01T12:00:00-00:00", noon},
      {"2024-05-02T00:30:00+12:30", noon},
      {"2024-05-01T12:00:00.5Z", noon + microseconds{500'000}},
      {"2024-05-01T12:00:00.123456Z", noon + microseconds{123'456}},
      // Digits past microseconds are dropped, never rounded up.
      {"2024-05-01T12:00:00.123456999Z", noon + microseconds{123'456}},
      {"2024-05-01T12:00:00.999999999999Z", noon + microseconds{999'999}},
      {"1969-12-31T23:59:59.999999Z", at_us(-1)},
      {"0000-01-01T00:00:00Z", utc(0, 1, 1)},
      {"9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59)},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29)},
      {"2000-02-29T00:00:00Z", utc(2000, 2, 29)},
      {"2024-12-31T23:30:00-01:00", utc(2025, 1, 1, 0, 30)},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    // Stops at a refused text, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(TimeParse, Rfc3339Refused) {
  // Every field has a fixed width, so a one-digit month or hour, a five-digit year and a leading
  // sign are all refused. Nothing may surround the text, not even a space. Dates are checked
  // against the real calendar: 1900-02-29 is refused although 2000-02-29 is accepted.
  const std::vector<std::string> cases = {
      "",
      "2024-05-01",
      "2024-05-01T12:00:00",         // no offset
      "2024-05-01T12:00:00.5",       // no offset
      "2024-05-01T12:00Z",           // no seconds
      "2024-05-01T12:00:00+02",      // offset needs minutes
      "2024-05-01T12:00:00+0200",
      "2024-05-01T12:00:00+24:00",
      "2024-05-01T12:00:00+02:60",
      "2024-05-01T12:00:00.Z",       // fraction without digits
      "2024-05-01T12:00:00ZZ",
      "2024-05-01T12:00:00Z ",
      " 2024-05-01T12:00:00Z",
      "2024-05-01X12:00:00Z",
      "2024-02-30T00:00:00Z",        // no Feb 30
      "2023-02-29T00:00:00Z",        // not a leap year
      "1900-02-29T00:00:00Z",        // century, not a leap year
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-05-00T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:60:00Z",
      "2024-05-01T12:00:61Z",
      "2016-12-31T23:59:60Z",        // leap second: refused
      "24-05-01T12:00:00Z",
      "+2024-05-01T12:00:00Z",
      "10000-01-01T00:00:00Z",
      "2024-5-01T12:00:00Z",
      "2024-05-01T1:00:00Z",
      "infinity",
  };
  for (const auto& text : cases) {
    auto r = parse_rfc3339(text);
    EXPECT_FALSE(r) << '"' << text << "\" was accepted";
    if (!r) {
      // Requires some message without fixing its wording, so error texts can be reworded without
      // touching this test.
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(TimeParse, PostgresTextAccepted) {
  const Timestamp noon = utc(2024, 5, 1, 12);
  // One to six fraction digits are read by place value, so .12 is 120,000 microseconds, not 12.
  // The offset may be hours alone, hours and minutes, or run down to seconds: 11:06:32 at
  // -00:53:28 adds up to exactly 12:00:00.
  const std::vector<ParseCase> cases = {
      {"2024-05-01 12:00:00+00", noon},
      {"2024-05-01 12:00:00.1+00", noon + microseconds{100'000}},
      {"2024-05-01 12:00:00.12+00", noon + microseconds{120'000}},
      {"2024-05-01 12:00:00.123+00", noon + microseconds{123'000}},
      {"2024-05-01 12:00:00.1234+00", noon + microseconds{123'400}},
      {"2024-05-01 12:00:00.12345+00", noon + microseconds{123'450}},
      {"2024-05-01 12:00:00.123456+00", noon + microseconds{123'456}},
      {"2024-05-01 12:00:00.000001+00", noon + microseconds{1}},
      // Other session time zones.
      {"2024-05-01 14:00:00+02", noon},
      {"2024-05-01 17:30:00+05:30", noon},
      {"2024-05-01 11:06:32-00:53:28", noon},
      {"1969-12-31 23:59:59.999999+00", at_us(-1)},
      {"0001-01-01 00:00:00+00", utc(1, 1, 1)},
      {"10000-01-01 00:00:00+00", utc(10000, 1, 1)},
  };
  for (const auto& c : cases) {
    auto r = parse_pg_timestamptz(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(TimeParse, PostgresTextRefused) {
  // The two parsers do not accept each other's endings: "Z" is fine for RFC 3339 but refused here,
  // where a numeric offset is required. The BC row means that format_pg_timestamptz can write
  // texts this parser will not read back.
  const std::vector<std::string> cases = {
      "infinity",
      "-infinity",
      "0044-03-15 00:00:00+00 BC",
      "2024-05-01 12:00:00",  // no offset
      "2024-05-01 12:00:00Z",
      "2024-05-01 12:00:00+",
      "2024-05-01 12:00:00+00 ",
      "2024-02-30 00:00:00+00",
      "2024-05-01 12:00:00.+00",
      "",
      // Beyond what a 64-bit count of microseconds holds (PostgreSQL's own
      // range goes a little further).
      "294276-12-31 23:59:59.999999+00",
  };
  for (const auto& text : cases) {
    // The result must be an error even for the date that is too large: a wrapped 64-bit count
    // would look like a valid but quite different instant.
    auto r = parse_pg_timestamptz(text);
    EXPECT_FALSE(r) << '"' << text << "\" was accepted";
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

}  // namespace
}  // namespace qel
