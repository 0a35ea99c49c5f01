// Whether the database lets this program write: a hot standby, or a role
// or database whose default_transaction_read_only is on, refuses every
// change, and the servers say so up front instead of failing each action.
#pragma once

#include "db/pool.h"
#include "db/query_result.h"

namespace qel::db {

// Whether transaction_read_only is on for a session the pool hands out.
DbResult<bool> transaction_read_only(Pool& pool);

}  // namespace qel::db
