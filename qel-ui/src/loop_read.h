// Reads made on a connection's own event loop, with no database thread in
// between: the statements go out on an idle session of the pool, and the
// loop waits on that session's socket alongside its HTTP connections, so a
// short read costs one round trip and no thread hand-offs.
//
// Only reads that can go without ever blocking the loop take this path: a
// session must be ready at once, and the statements must need no round trip
// before or after their own (they are prepared on that session already, and
// their column types are known to it). Whenever one of these does not hold,
// nothing is sent, or the answers are dropped, and the caller makes the read
// on the database threads instead, which does the preparing and looking up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "db/pool.h"

namespace qel::ui {

using Outcomes = std::vector<db::DbResult<db::QueryResult>>;

// Sends `statements` (their parameters need to live only for this call) on
// a ready session of `pool` and calls `done` on `loop` with their outcomes,
// in order, once all have come back; `done` gets nothing when the outcomes
// cannot be read without a round trip of their own. Returns false, sending
// nothing and never calling `done`, when no session is ready or the
// statements cannot be sent without a round trip first.
bool read_on_loop(const boost::asio::any_io_executor& loop, db::Pool& pool, std::span<const db::Statement> statements,
                  std::function<void(std::optional<Outcomes>)> done);

}  // namespace qel::ui
