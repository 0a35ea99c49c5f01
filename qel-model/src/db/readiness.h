// The readiness probe of the servers: whether the database answers a
// trivial statement on a pooled session, soon enough for a load balancer
// to act on the answer.
#pragma once

#include <chrono>

#include "db/pool.h"

namespace qel::db {

// Borrows a session, waiting at most `within` for it (an idle session is
// checked as every borrow checks it; a new one is opened when the pool has
// room), and runs SELECT 1 on it. The error says why the database is not
// ready: the pool's timeout, the connection failure, or the server's error.
// Sets the calling thread's RequestBudget for the duration of the call.
DbResult<void> check_ready(Pool& pool, std::chrono::milliseconds within);

}  // namespace qel::db
