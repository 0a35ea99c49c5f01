#include "cron/next_fire.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qel::cron {
namespace {

// Expected fire times are pinned by hand from the calendar and the zones'
// published rules. `now` is written with the local offset where that makes
// the wall-clock time plain; results are always UTC.
constexpr const char* kNone = "none";

struct Case {
  std::string expr;
  std::string zone;
  std::string now;
  std::string want;  // RFC 3339 UTC, or kNone
};

std::string next_fire_text(const std::string& expr, const std::string& zone, Timestamp now) {
  const auto fire = cron_next_fire_at(expr, zone, now);
  return fire ? format_rfc3339(*fire) : kNone;
}

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto now = parse_rfc3339(c.now);
    ASSERT_TRUE(now) << c.now << ": " << now.error();
    EXPECT_EQ(next_fire_text(c.expr, c.zone, *now), c.want)
        << "'" << c.expr << "' in '" << c.zone << "' at " << c.now;
  }
}

const std::string kUtc = "UTC";
const std::string kBerlin = "Europe/Berlin";
const std::string kNewYork = "America/New_York";
const std::string kAdelaide = "Australia/Adelaide";    // +9:30, +10:30 in summer
const std::string kLordHowe = "Australia/Lord_Howe";  // +10:30, +11 in summer

TEST(CronNextFire, CurrentSecondCountsAndFractionsAreDropped) {
  check({
      {"*/15 * * * *", kUtc, "2025-06-10T10:07:30Z", "2025-06-10T10:15:00Z"},
      {"*/15 * * * *", kUtc, "2025-06-10T10:15:00.400Z", "2025-06-10T10:15:00Z"},
      {"*/15 * * * *", kUtc, "2025-06-10T10:15:01Z", "2025-06-10T10:30:00Z"},
      {"* * * * *", kUtc, "2025-06-10T10:07:00.999999Z", "2025-06-10T10:07:00Z"},
      {"* * * * *", kUtc, "2025-06-10T10:07:30.5Z", "2025-06-10T10:08:00Z"},
      {"* * * * * *", kUtc, "2025-06-10T10:07:30.5Z", "2025-06-10T10:07:30Z"},
      {"30 10 * * *", kUtc, "2025-06-10T10:30:00Z", "2025-06-10T10:30:00Z"},
      {"30 10 * * *", kUtc, "2025-06-10T10:30:01Z", "2025-06-11T10:30:00Z"},
      {"59 23 31 12 *", kUtc, "2025-12-31T23:59:01Z", "2026-12-31T23:59:00Z"},
  });
}

TEST(CronNextFire, ValuesRangesStepsListsAndNames) {
  check({
      {"0,30 9-17 * * *", kUtc, "2025-06-10T12:10:00Z", "2025-06-10T12:30:00Z"},
      {"0,30 9-17 * * *", kUtc, "2025-06-10T17:30:01Z", "2025-06-11T09:00:00Z"},
      {"0 9-17/4 * * *", kUtc, "2025-06-10T09:00:01Z", "2025-06-10T13:00:00Z"},
      {"0 9-17/4 * * *", kUtc, "2025-06-10T13:00:01Z", "2025-06-10T17:00:00Z"},
      {"0 9-17/4 * * *", kUtc, "2025-06-10T17:00:01Z", "2025-06-11T09:00:00Z"},
      // "a/n" runs from a to the field's end.
      {"15/20 * * * * *", kUtc, "2025-06-10T10:00:36Z", "2025-06-10T10:00:55Z"},
      {"15/20 * * * * *", kUtc, "2025-06-10T10:00:56Z", "2025-06-10T10:01:15Z"},
      // A step beyond the range leaves only its start.
      {"*/90 * * * *", kUtc, "2025-06-10T10:00:01Z", "2025-06-10T11:00:00Z"},
      {"00 05 * * *", kUtc, "2025-06-10T06:00:00Z", "2025-06-11T05:00:00Z"},
      {"  0\t12  * *   *  ", kUtc, "2025-06-10T06:00:00Z", "2025-06-10T12:00:00Z"},
      {"0 0 1 jan,JUL *", kUtc, "2025-02-01T00:00:00Z", "2025-07-01T00:00:00Z"},
      {"0 0 1 MAR-may/2 *", kUtc, "2025-03-02T00:00:00Z", "2025-05-01T00:00:00Z"},
      {"0 0 1 MAR-may/2 *", kUtc, "2025-05-02T00:00:00Z", "2026-03-01T00:00:00Z"},
      {"0 0 1 Jan/6 *", kUtc, "2025-02-01T00:00:00Z", "2025-07-01T00:00:00Z"},
      // 2025-06-14 is a Saturday.
      {"0 0 * * mon-fri", kUtc, "2025-06-14T10:00:00Z", "2025-06-16T00:00:00Z"},
      {"0 0 * * 5-7", kUtc, "2025-06-10T00:00:00Z", "2025-06-13T00:00:00Z"},
      {"0 0 * * 5-7", kUtc, "2025-06-14T00:00:01Z", "2025-06-15T00:00:00Z"},
  });
}

TEST(CronNextFire, SundayIsZeroSevenOrItsName) {
  // 2025-06-10 is a Tuesday; the next Sunday is the 15th.
  for (const char* expr : {"0 0 * * 0", "0 0 * * 7", "0 0 * * SUN", "0 0 * * sun", "0 0 * * 7-7"}) {
    check({{expr, kUtc, "2025-06-10T00:00:00Z", "2025-06-15T00:00:00Z"}});
  }
}

TEST(CronNextFire, MacrosAndQuestionMarks) {
  const std::string now = "2025-06-10T10:07:30Z";  // a Tuesday
  check({
      {"@yearly", kUtc, now, "2026-01-01T00:00:00Z"},
      {"@annually", kUtc, now, "2026-01-01T00:00:00Z"},
      {"@monthly", kUtc, now, "2025-07-01T00:00:00Z"},
      {"@weekly", kUtc, now, "2025-06-15T00:00:00Z"},
      {"@daily", kUtc, now, "2025-06-11T00:00:00Z"},
      {"@DAILY", kUtc, now, "2025-06-11T00:00:00Z"},
      {" \t@Daily\n", kUtc, now, "2025-06-11T00:00:00Z"},
      {"@hourly", kUtc, now, "2025-06-10T11:00:00Z"},
      {"0 0 ? * MON", kUtc, now, "2025-06-16T00:00:00Z"},
      {"0 0 1 ? ?", kUtc, now, "2025-07-01T00:00:00Z"},
      {"0 ?/20 * * * *", kUtc, now, "2025-06-10T10:20:00Z"},
  });
}

TEST(CronNextFire, DayOfMonthAndDayOfWeekCombineByEither) {
  check({
      // Both restricted: the first of the month or any Monday.
      {"0 12 1 * MON", kUtc, "2025-05-02T00:00:00Z", "2025-05-05T12:00:00Z"},
      {"0 12 1 * MON", kUtc, "2025-05-31T13:00:00Z", "2025-06-01T12:00:00Z"},  // a Sunday
      {"0 12 1 * MON", kUtc, "2025-06-01T12:00:01Z", "2025-06-02T12:00:00Z"},
      // One of them "*": the other alone decides.
      {"0 12 * * MON", kUtc, "2025-05-31T13:00:00Z", "2025-06-02T12:00:00Z"},
      {"0 12 1 * *", kUtc, "2025-05-02T00:00:00Z", "2025-06-01T12:00:00Z"},
      // "*/7" restricts (Sundays only), so the 13th or a Sunday: June 15,
      // not the next 13th that is a Sunday (July 13).
      {"0 0 13 * */7", kUtc, "2025-06-13T00:00:01Z", "2025-06-15T00:00:00Z"},
      {"0 0 L * MON#1", kUtc, "2025-06-03T00:00:00Z", "2025-06-30T00:00:00Z"},
  });
}

TEST(CronNextFire, MonthEndsAndLeapYears) {
  check({
      {"0 0 L * *", kUtc, "2024-02-10T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0 0 L * *", kUtc, "2025-02-10T00:00:00Z", "2025-02-28T00:00:00Z"},
      {"0 0 L * *", kUtc, "2025-04-30T00:00:01Z", "2025-05-31T00:00:00Z"},
      {"0 0 l 2 *", kUtc, "2099-03-01T00:00:00Z", "2100-02-28T00:00:00Z"},
      {"0 0 L 2 *", kUtc, "1999-03-01T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"0 0 1,L * *", kUtc, "2025-06-02T00:00:00Z", "2025-06-30T00:00:00Z"},
      {"0 0 29 2 *", kUtc, "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 29 2 *", kUtc, "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},  // 2100 is no leap year
      {"0 0 31 * *", kUtc, "2025-04-01T00:00:00Z", "2025-05-31T00:00:00Z"},
      {"0 0 30 2 *", kUtc, "2025-01-01T00:00:00Z", kNone},
      {"0 0 31 4,6,9,11 *", kUtc, "2025-01-01T00:00:00Z", kNone},
      {"0 0 30 2 *", kBerlin, "2025-01-01T00:00:00Z", kNone},
      {"0 0 31 2,4 *", kBerlin, "2025-01-01T00:00:00Z", kNone},
      // Possible, but only every few decades: the search goes on past a year.
      {"0 0 * 2 1#5", kUtc, "2026-12-16T00:00:00Z", "2044-02-29T00:00:00Z"},
      {"0 0 * 2 1#5", kBerlin, "2026-12-16T00:00:00Z", "2044-02-28T23:00:00Z"},
  });
}

TEST(CronNextFire, NearestWeekday) {
  check({
      {"0 0 15W * *", kUtc, "2025-06-01T00:00:00Z", "2025-06-16T00:00:00Z"},  // the 15th is a Sunday
      {"0 0 15W * *", kUtc, "2025-03-01T00:00:00Z", "2025-03-14T00:00:00Z"},  // a Saturday
      {"0 0 15w * *", kUtc, "2025-05-01T00:00:00Z", "2025-05-15T00:00:00Z"},  // a Thursday
      // Never into another month: Saturday the 1st moves to Monday the 3rd,
      // Sunday the 31st (the last day) to Friday the 29th.
      {"0 0 1W * *", kUtc, "2025-01-15T00:00:00Z", "2025-02-03T00:00:00Z"},
      {"0 0 1W * *", kUtc, "2025-05-15T00:00:00Z", "2025-06-02T00:00:00Z"},  // Sunday the 1st
      {"0 0 31W * *", kUtc, "2025-08-01T00:00:00Z", "2025-08-29T00:00:00Z"},
      // A month without the day has no match: September has no 31st.
      {"0 0 31W * *", kUtc, "2025-09-01T00:00:00Z", "2025-10-31T00:00:00Z"},
      {"0 0 29W 2 *", kUtc, "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 30W 2 *", kUtc, "2025-03-01T00:00:00Z", kNone},
      {"0 0 1W,20 * *", kUtc, "2025-06-03T00:00:00Z", "2025-06-20T00:00:00Z"},
  });
}

TEST(CronNextFire, NthAndLastWeekdayOfMonth) {
  check({
      {"0 0 * * MON#1", kUtc, "2025-05-02T00:00:00Z", "2025-05-05T00:00:00Z"},
      {"0 0 * * MON#1", kUtc, "2025-05-05T00:00:01Z", "2025-06-02T00:00:00Z"},
      {"0 0 * * 5#3", kUtc, "2025-06-01T00:00:00Z", "2025-06-20T00:00:00Z"},
      {"0 0 * * 1#5", kUtc, "2025-06-01T00:00:00Z", "2025-06-30T00:00:00Z"},
      {"0 0 * * 1#5", kUtc, "2025-07-01T00:00:00Z", "2025-09-29T00:00:00Z"},  // July, August: four Mondays
      {"0 0 * * 7#1", kUtc, "2025-06-02T00:00:00Z", "2025-07-06T00:00:00Z"},
      {"0 0 * * 5L", kUtc, "2025-06-01T00:00:00Z", "2025-06-27T00:00:00Z"},
      {"0 0 * * friL", kUtc, "2025-06-01T00:00:00Z", "2025-06-27T00:00:00Z"},
      {"0 0 * * 7L", kUtc, "2025-06-01T00:00:00Z", "2025-06-29T00:00:00Z"},
      {"0 0 * * 0L", kUtc, "2025-06-01T00:00:00Z", "2025-06-29T00:00:00Z"},
      {"0 0 * * MON#1,FRIL", kUtc, "2025-06-03T00:00:00Z", "2025-06-27T00:00:00Z"},
  });
}

TEST(CronNextFire, InvalidExpressionsHaveNoFireTime) {
  const std::vector<std::string> invalid = {
      "", "   ", "\t\n",
      // field counts
      "* * * *", "* * * * * * *", "0 0 1 1 * 2025",
      // steps
      "*/0 * * * *", "0 0/0 * * *", "*/ * * * *", "*/-1 * * * *", "*/5/2 * * * *", "*/x * * * *",
      // out of range
      "60 * * * *", "0 60 * * * *", "0 24 * * *", "0 0 0 * *", "0 0 32 * *", "0 0 * 0 *",
      "0 0 * 13 *", "0 0 * * 8", "-1 * * * *", "0 0 * * 9999999999",
      // ranges never wrap and have two ends
      "5-1 * * * *", "0 0 * * FRI-MON", "0 0 * DEC-JAN *", "1-2-3 * * * *", "*-5 * * * *", "5- * * * *",
      // lists
      "1,,2 * * * *", "1, * * * *", ",1 * * * *", "0 0 * * MON,",
      // names only where they belong, three letters
      "0 0 * * monday", "0 0 * JANUARY *", "0 0 * MON *", "0 0 JAN * *", "0 0 * jan-x *", "abc * * * *",
      // L, W and # only in their fields and forms
      "L * * * *", "0 L * * *", "0 0 * L *", "0 0 * * L", "0 0 LW * *", "0 0 L-2 * *", "0 0 L/2 * *",
      "0 0 W * *", "0 0 0W * *", "0 0 32W * *", "0 0 1-5W * *", "0 0 * * 1W", "0 0 1 1W *",
      "0 0 1#2 * *", "0 0 * * 1#0", "0 0 * * 1#6", "0 0 * * #1", "0 0 * * 1#", "0 0 * * 1-5#2",
      "0 0 * * 1-5L", "0 0 * * 8L", "0 0 * * 1#1#1",
      // macros are whole expressions from a fixed list
      "@reboot", "@midnight", "@every 5m", "@daily 0", "@ daily", "@",
      // anything else
      "\xef\xbc\x90 * * * *", "0 0 * * *;", "0 0 * * * * *",
  };
  for (const auto& expr : invalid) {
    EXPECT_EQ(next_fire_text(expr, kUtc, Timestamp{}), kNone) << "'" << expr << "'";
  }
}

TEST(CronNextFire, TimeZoneNamesAreExactDatabaseNames) {
  const std::string now = "2025-06-10T00:00:00Z";
  check({
      {"0 12 * * *", "UTC", now, "2025-06-10T12:00:00Z"},
      {"0 12 * * *", "Etc/UTC", now, "2025-06-10T12:00:00Z"},
      {"0 12 * * *", "Europe/Berlin", now, "2025-06-10T10:00:00Z"},
      {"0 12 * * *", "Asia/Kolkata", now, "2025-06-10T06:30:00Z"},
      // Links of the database are names too.
      {"0 12 * * *", "US/Eastern", now, "2025-06-10T16:00:00Z"},
      {"0 12 * * *", "Asia/Calcutta", now, "2025-06-10T06:30:00Z"},
  });
  const std::vector<std::string> unknown = {
      "utc", "Utc", "europe/berlin", "Europe/berlin", "EUROPE/BERLIN", "", " UTC", "UTC ", "Mars/Olympus",
      // files and folders in the zone directory that are not zone names
      "localtime", "posixrules", "tzdata.zi", "zone.tab", "posix/UTC", "right/UTC", "Europe", "Europe/",
      // paths
      "../UTC", "./UTC", "Europe/../UTC", "Europe/Berlin/", "/usr/share/zoneinfo/UTC", "../../../etc/passwd",
      std::string("UTC\0", 4), std::string("Europe/Berlin\0/x", 16),
  };
  for (const auto& zone : unknown) {
    EXPECT_EQ(next_fire_text("0 12 * * *", zone, Timestamp{}), kNone) << "'" << zone << "'";
  }
}

TEST(CronNextFire, ClocksSetForward) {
  check({
      // Europe/Berlin 2025-03-30: 02:00 CET becomes 03:00 CEST (01:00 UTC).
      {"0 30 2 * * *", kBerlin, "2025-03-29T12:00:00Z", "2025-03-30T01:00:00Z"},
      {"*/15 * * * *", kBerlin, "2025-03-30T01:50:00+01:00", "2025-03-30T01:00:00Z"},
      {"0 59 2 * * *", kBerlin, "2025-03-30T00:00:00+01:00", "2025-03-30T01:00:00Z"},
      {"0 0 3 * * *", kBerlin, "2025-03-30T00:00:00+01:00", "2025-03-30T01:00:00Z"},
      {"0 30 2 * * *", kBerlin, "2025-03-30T03:00:01+02:00", "2025-03-31T00:30:00Z"},
      // America/New_York 2025-03-09: 02:00 EST becomes 03:00 EDT (07:00 UTC).
      {"0 30 2 * * *", kNewYork, "2025-03-08T12:00:00Z", "2025-03-09T07:00:00Z"},
      // Australia/Adelaide 2025-10-05: 02:00 ACST becomes 03:00 ACDT (16:30 UTC
      // the day before).
      {"0 30 2 * * *", kAdelaide, "2025-10-04T00:00:00Z", "2025-10-04T16:30:00Z"},
      // Australia/Lord_Howe 2025-10-05 moves by half an hour: 02:00 becomes
      // 02:30 (+11, 15:30 UTC the day before).
      {"0 15 2 * * *", kLordHowe, "2025-10-04T00:00:00Z", "2025-10-04T15:30:00Z"},
      {"0 30 2 * * *", kLordHowe, "2025-10-04T00:00:00Z", "2025-10-04T15:30:00Z"},
      // Pacific/Apia skipped 2011-12-30 entirely (-10 to +14 at 10:00 UTC).
      // A match in the gap's last hour fires when the clocks arrive; one
      // further from its end has no fire time.
      {"0 30 23 30 12 *", "Pacific/Apia", "2011-12-29T23:40:00-10:00", "2011-12-30T10:00:00Z"},
      {"0 0 12 * * *", "Pacific/Apia", "2011-12-29T13:00:00-10:00", kNone},
      {"0 30 23 * * *", "Pacific/Apia", "2011-12-29T23:00:00-10:00", "2011-12-30T09:30:00Z"},
  });
}

TEST(CronNextFire, ClocksSetBackFireAtTheEarliestInstantNotBeforeNow) {
  check({
      // Europe/Berlin 2025-10-26: 03:00 CEST becomes 02:00 CET (01:00 UTC), so
      // 02:30 happens at 00:30 and at 01:30 UTC.
      {"0 30 2 * * *", kBerlin, "2025-10-25T12:00:00Z", "2025-10-26T00:30:00Z"},
      {"0 30 2 * * *", kBerlin, "2025-10-26T02:30:00.500+02:00", "2025-10-26T00:30:00Z"},
      // The first 02:30 has passed: the second one, never the past.
      {"0 30 2 * * *", kBerlin, "2025-10-26T02:10:00+01:00", "2025-10-26T01:30:00Z"},
      {"0 30 2 * * *", kBerlin, "2025-10-26T02:30:00+01:00", "2025-10-26T01:30:00Z"},
      // Between the two: the repeat comes before tomorrow's 02:30.
      {"0 30 2 * * *", kBerlin, "2025-10-26T02:45:00+02:00", "2025-10-26T01:30:00Z"},
      {"0 30 2 * * *", kBerlin, "2025-10-26T02:30:01+01:00", "2025-10-27T01:30:00Z"},
      {"*/15 * * * *", kBerlin, "2025-10-26T02:44:00+01:00", "2025-10-26T01:45:00Z"},
      {"*/15 * * * *", kBerlin, "2025-10-26T02:50:00+02:00", "2025-10-26T01:00:00Z"},
      // America/New_York 2025-11-02: 02:00 EDT becomes 01:00 EST (06:00 UTC).
      {"0 30 1 * * *", kNewYork, "2025-11-01T12:00:00Z", "2025-11-02T05:30:00Z"},
      {"0 30 1 * * *", kNewYork, "2025-11-02T01:10:00-05:00", "2025-11-02T06:30:00Z"},
      // Australia/Adelaide 2025-04-06: 03:00 ACDT becomes 02:00 ACST (16:30 UTC
      // the day before); 02:30 happens at 16:00 and 17:00 UTC.
      {"0 30 2 * * *", kAdelaide, "2025-04-05T00:00:00Z", "2025-04-05T16:00:00Z"},
      {"0 30 2 * * *", kAdelaide, "2025-04-06T02:10:00+09:30", "2025-04-05T17:00:00Z"},
      // Australia/Lord_Howe 2025-04-06: 02:00 (+11) becomes 01:30 (+10:30),
      // so 01:45 happens at 14:45 and 15:15 UTC.
      {"0 45 1 * * *", kLordHowe, "2025-04-05T00:00:00Z", "2025-04-05T14:45:00Z"},
      {"0 45 1 * * *", kLordHowe, "2025-04-06T01:50:00+11:00", "2025-04-05T15:15:00Z"},
  });
}

TEST(CronNextFire, DaylightTimeGoesOnPastTheZoneFilesLastListedYear) {
  check({
      {"0 30 2 * * *", kBerlin, "2040-03-24T12:00:00Z", "2040-03-25T01:00:00Z"},
      {"0 30 2 * * *", kBerlin, "2040-10-27T12:00:00Z", "2040-10-28T00:30:00Z"},
      {"0 30 2 * * *", kBerlin, "2040-10-28T02:10:00+01:00", "2040-10-28T01:30:00Z"},
      {"0 0 12 1 7 *", kBerlin, "3999-01-01T00:00:00Z", "3999-07-01T10:00:00Z"},
      {"0 0 12 1 1 *", kAdelaide, "2050-06-01T00:00:00Z", "2051-01-01T01:30:00Z"},
      {"0 0 12 1 7 *", kAdelaide, "2050-01-01T00:00:00Z", "2050-07-01T02:30:00Z"},
  });
}

TEST(CronNextFire, SearchStopsAtYear5000) {
  check({
      {"0 0 1 1 *", kUtc, "4998-06-01T00:00:00Z", "4999-01-01T00:00:00Z"},
      {"0 0 1 1 *", kUtc, "4999-06-01T00:00:00Z", kNone},
      {"59 59 23 31 12 *", kUtc, "4999-12-31T23:59:59.900Z", "4999-12-31T23:59:59Z"},
      {"* * * * * *", kUtc, "5000-01-01T00:00:00Z", kNone},
      {"* * * * * *", kUtc, "9999-12-31T23:59:59Z", kNone},
      {"0 0 29 2 *", kUtc, "4996-03-01T00:00:00Z", kNone},  // 5000 is a leap year, but too late
      // The cut-off is in local time.
      {"* * * * *", kBerlin, "4999-12-31T23:58:30+01:00", "4999-12-31T22:59:00Z"},
      {"* * * * *", kBerlin, "4999-12-31T23:59:30+01:00", kNone},
  });
}

TEST(CronNextFire, InstantsOutsideTheCalendarHaveNoFireTime) {
  using namespace std::chrono;
  const Timestamp year_one = sys_days{year{1} / January / 1};
  EXPECT_EQ(next_fire_text("* * * * * *", kUtc, year_one), "0001-01-01T00:00:00Z");
  EXPECT_EQ(next_fire_text("* * * * * *", kUtc, year_one - microseconds{1}), kNone);
  for (const auto& zone : {kUtc, kBerlin, kNewYork}) {
    EXPECT_EQ(next_fire_text("* * * * * *", zone, Timestamp::min()), kNone);
    EXPECT_EQ(next_fire_text("* * * * * *", zone, Timestamp::max()), kNone);
  }
}

// Zones load on first use; threads that race to it all get the same answers.
// The zones here are used by no other test, so their first use is here.
TEST(CronNextFire, ConcurrentFirstUseOfZones) {
  const std::vector<std::string> zones = {"Europe/Paris", "Asia/Tokyo", "America/Chicago", "Australia/Sydney"};
  const auto now = parse_rfc3339("2025-03-30T00:30:00Z");
  ASSERT_TRUE(now);
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& zone : zones) out.push_back(next_fire_text("0 30 2 * * *", zone, *now));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> expected;
  for (int round = 0; round < 50; ++round) {
    // Paris skips 02:30 that night (03:00 CEST, 01:00 UTC); Tokyo has no
    // daylight time; Chicago is on CDT; Sydney on AEDT (+11) until April.
    for (const char* want : {"2025-03-30T01:00:00Z", "2025-03-30T17:30:00Z", "2025-03-30T07:30:00Z",
                             "2025-03-30T15:30:00Z"}) {
      expected.push_back(want);
    }
  }
  for (const auto& out : seen) EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace qel::cron
