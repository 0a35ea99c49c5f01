// Statistics and capabilities: the job counts by state (served from the
// stats cache), the kind and queue names that have jobs, and what the
// server allows the front end to do.
#pragma once

#include "admin/fixed_read.h"
#include "loop_read.h"
#include "router.h"

namespace qel::ui {

Handler get_stats();
Handler list_kind_names();
Handler list_queue_names();
Handler get_capabilities();
// Jobs created per minute over the last `minutes` (60 when absent), by state.
Handler get_timeseries();

// The body of a cached route as a read of fixed statements, when it can be
// made so now (see FixedRead).
using FixedBodyRead = std::function<std::optional<admin::FixedRead<std::string>>()>;

// Answers a cached route: a fresh entry on the connection's own thread with
// no database work; otherwise one shared load, made on the connection's
// event loop through `fixed` when it is given and the read can be made
// there without blocking, else by `load` on the database threads.
Handler cached(BodyCache DashboardCaches::*cache, std::function<ModelResult<std::string>(db::Pool&)> load,
               FixedBodyRead fixed = {});

// `read` with its answer turned into a body by `write`.
template <class T, class Write>
admin::FixedRead<std::string> body_read(admin::FixedRead<T> read, Write write) {
  return {std::move(read.statements),
          [decode = std::move(read.decode), write](Outcomes&& outcomes) -> std::optional<ModelResult<std::string>> {
            auto answer = decode(std::move(outcomes));
            if (!answer) return std::nullopt;
            if (!*answer) return Err{std::move(*answer).error()};
            return write(**answer);
          }};
}

}  // namespace qel::ui
