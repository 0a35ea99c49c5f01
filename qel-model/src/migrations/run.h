// The migration run: under a session advisory lock, apply every catalogue
// entry above the recorded version, then refresh the admin metadata.
#pragma once

#include <cstdint>

#include "db/pool.h"
#include "error.h"

namespace qel::migrations {

// The eight ASCII bytes "QEL_MIGR" read as a big-endian signed integer.
std::int64_t lock_key();

// Applies what the database lacks. Concurrent runs (of any process using the
// same key) wait for each other, so each entry is applied once.
ModelResult<void> run(db::Pool& pool);

}  // namespace qel::migrations
