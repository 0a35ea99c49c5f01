// Multi-row VALUES statements split at PostgreSQL's limit of 65,535 bound
// parameters: a write of any size runs as as many statements as it needs,
// all on the caller's transaction, in row order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "db/executor.h"
#include "error.h"

namespace qel::queue_storage {

inline constexpr std::size_t kMaxStatementParams = 65535;

// Runs `head` "VALUES ($1, ..., $columns), (...)" `tail` for rows 0..count-1;
// bind(params, i) adds exactly `columns` values of row i.
ModelResult<void> insert_values(db::Executor& db, std::string_view head, std::string_view tail, std::size_t columns,
                                std::size_t count, const std::function<void(db::Params&, std::size_t)>& bind);

}  // namespace qel::queue_storage
