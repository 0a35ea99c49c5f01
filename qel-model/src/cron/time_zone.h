// Time zones of the tz database as the next-fire search needs them: looked
// up by exact name, and split into spans of constant offset from UTC.
//
// Names are accepted only as the database's own list spells them (the Zone
// and Link lines of tzdata.zi), exactly and case-sensitively: "UTC" and
// "Europe/Berlin", never "utc", a path or a file that merely sits in the
// zone directory ("localtime", "posixrules"). Only names from that list ever
// reach a zone file.
//
// Offsets come from the compiled zone files through the date library; past
// the last transition a file lists, the zone's POSIX rule takes over, so that
// daylight saving time goes on after 2037.
//
// Thread-safe: the list is read once, each zone loaded once on first use,
// and a zone is never released.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cron/offset_span.h"
#include "cron/posix_tz_rule.h"

namespace date {
class time_zone;
}

namespace qel::cron {

class TimeZone {
 public:
  // The zone named `name`, or nullptr when the database has no such name or
  // its zone cannot be loaded.
  static const TimeZone* find(std::string_view name) noexcept;

  // The span holding instant `t`. Never throws for a zone `find` returned.
  OffsetSpan span_at(std::chrono::sys_seconds t) const;

 private:
  TimeZone(const date::time_zone* zone, std::chrono::sys_seconds rule_from, std::optional<PosixTzRule> rule)
      : zone_(zone), rule_from_(rule_from), rule_(rule) {}
  friend class ZoneCatalogue;

  const date::time_zone* zone_;
  std::chrono::sys_seconds rule_from_;  // the last transition the file lists
  std::optional<PosixTzRule> rule_;     // daylight time after it, if any
};

}  // namespace qel::cron
