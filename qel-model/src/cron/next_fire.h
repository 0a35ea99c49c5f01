// When a cron schedule fires next.
#pragma once

#include <optional>
#include <string_view>

#include "util/time.h"

namespace qel::cron {

// The first instant at or after `now` at which `expr` (see cron/expression.h
// for the dialect) fires in `time_zone` (an exact tz database name, see
// cron/time_zone.h), as a whole UTC second.
//
// - The second `now` falls in counts: a call during a matching second
//   returns the start of that second.
// - A local time that exists twice (clocks set back) fires at the earlier of
//   its two instants, unless that one is already before `now`; the search
//   runs over instants, so it never answers with a time in the past.
// - A matching local time that does not exist (clocks set forward) fires at
//   the first existing local second after it, if there is one within 3600
//   seconds; otherwise there is no answer.
// - The search gives up at local year 5000, so an expression that can never
//   fire ("0 0 30 2 *") has no answer; so has `now` before year 1.
//
// Never throws: a malformed expression, an unknown zone or any other problem
// gives nullopt. Pure apart from reading the zone data once per zone;
// thread-safe.
std::optional<Timestamp> cron_next_fire_at(std::string_view expr, std::string_view time_zone,
                                           Timestamp now) noexcept;

}  // namespace qel::cron
