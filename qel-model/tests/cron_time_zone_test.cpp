#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cron/posix_tz_rule.h"
#include "cron/time_zone.h"
#include "util/time.h"

namespace qel::cron {
namespace {

using std::chrono::sys_seconds;

sys_seconds at(const std::string& rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return std::chrono::floor<std::chrono::seconds>(t ? *t : Timestamp{});
}

std::string text(sys_seconds t) { return format_rfc3339(Timestamp{t}); }

// The rule a zone file ends with must continue the transitions the file
// lists: over years both cover they agree span by span. The rules are the
// zones' own (tzdata 2025b), chosen for their forms: southern hemisphere,
// half-hour and 45-minute offsets, a half-hour shift, rule times of 24, 26
// and -1 hours, a negative daylight saving (Dublin's winter), quoted names.
TEST(CronPosixTzRule, ContinuesTheTransitionsOfTheZoneFiles) {
  struct ZoneRule {
    const char* zone;
    const char* rule;
  };
  const std::vector<ZoneRule> zones = {
      {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
      {"America/St_Johns", "NST3:30NDT,M3.2.0,M11.1.0"},
      {"Australia/Adelaide", "ACST-9:30ACDT,M10.1.0,M4.1.0/3"},
      {"Australia/Lord_Howe", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"},
      {"Pacific/Auckland", "NZST-12NZDT,M9.5.0,M4.1.0/3"},
      {"Pacific/Chatham", "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45"},
      {"Asia/Jerusalem", "IST-2IDT,M3.4.4/26,M10.5.0"},
      {"America/Nuuk", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0"},
      {"America/Santiago", "<-04>4<-03>,M9.1.6/24,M4.1.6/24"},
      {"America/Havana", "CST5CDT,M3.2.0/0,M11.1.0/1"},
      {"Europe/Dublin", "IST-1GMT0,M10.5.0,M3.5.0/1"},
  };
  for (const auto& z : zones) {
    const TimeZone* zone = TimeZone::find(z.zone);
    ASSERT_NE(zone, nullptr) << z.zone;
    const auto rule = PosixTzRule::parse_daylight_rule(z.rule);
    ASSERT_TRUE(rule) << z.rule;
    int spans = 0;
    for (sys_seconds t = at("2026-01-01T00:00:00Z"); t < at("2037-01-01T00:00:00Z"); ++spans) {
      const OffsetSpan listed = zone->span_at(t);
      const OffsetSpan ruled = rule->span_at(t);
      ASSERT_EQ(ruled.offset, listed.offset) << z.zone << " at " << text(t);
      ASSERT_EQ(text(ruled.end), text(listed.end)) << z.zone << " at " << text(t);
      t = listed.end;
    }
    EXPECT_EQ(spans, 23) << z.zone;  // two changes a year, eleven years
  }
}

TEST(CronPosixTzRule, DayForms) {
  struct Case {
    const char* rule;
    const char* t;
    std::chrono::seconds offset;
    const char* end;
  };
  using std::chrono::hours;
  const std::vector<Case> cases = {
      // Jn never counts February 29: J60 is March 1 in every year.
      {"AAA0BBB,J60/0,J61/0", "2028-03-01T12:00:00Z", hours{1}, "2028-03-01T23:00:00Z"},
      {"AAA0BBB,J60/0,J61/0", "2028-02-29T12:00:00Z", hours{0}, "2028-03-01T00:00:00Z"},
      // n counts from 0 and does count it: 59 is February 29 in a leap year.
      {"AAA0BBB,59/0,60/0", "2028-02-29T12:00:00Z", hours{1}, "2028-02-29T23:00:00Z"},
      {"AAA0BBB,59/0,60/0", "2027-03-01T12:00:00Z", hours{1}, "2027-03-01T23:00:00Z"},
      // Week 5 is the last such weekday: 2027 has four Sundays in February.
      {"AAA0BBB,M2.5.0/0,M3.1.0/0", "2027-02-28T12:00:00Z", hours{1}, "2027-03-06T23:00:00Z"},
      // Daylight time all year: one period ends where the next begins.
      {"EST5EDT,0/0,J365/25", "2030-07-01T00:00:00Z", hours{-4}, "2031-01-01T05:00:00Z"},
      {"EST5EDT,0/0,J365/25", "2030-12-31T23:59:59Z", hours{-4}, "2031-01-01T05:00:00Z"},
      // An explicit daylight offset.
      {"<+0330>-3:30<+05>-5,M3.5.0,M9.5.0", "2030-06-01T00:00:00Z", std::chrono::minutes{300},
       "2030-09-28T21:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto rule = PosixTzRule::parse_daylight_rule(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    const OffsetSpan span = rule->span_at(at(c.t));
    EXPECT_EQ(span.offset, c.offset) << c.rule << " at " << c.t;
    EXPECT_EQ(text(span.end), c.end) << c.rule << " at " << c.t;
  }
}

TEST(CronPosixTzRule, RefusesRulesWithoutDaylightTimeAndMalformedOnes) {
  const std::vector<std::string> refused = {
      "", "UTC0", "<+0530>-5:30", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M3.5.0,",
      "CE-1CEST,M3.5.0,M10.5.0", "<>-1CEST,M3.5.0,M10.5.0", "<+01-1CEST,M3.5.0,M10.5.0",
      "CET-25CEST,M3.5.0,M10.5.0", "CET-1:60CEST,M3.5.0,M10.5.0", "CET-1CEST,M13.5.0,M10.5.0",
      "CET-1CEST,M0.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.0.0,M10.5.0",
      "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,M3.5.0,M10.5.0/168", "CET-1CEST,J0,J365",
      "CET-1CEST,J1,J366", "CET-1CEST,366,0", "CET-1CEST,M3.5.0,M10.5.0x", "CET-1CEST,M3.5.0/,M10.5.0",
      "CET1", "CET",
  };
  for (const auto& r : refused) EXPECT_FALSE(PosixTzRule::parse_daylight_rule(r)) << "'" << r << "'";
}

}  // namespace
}  // namespace qel::cron
