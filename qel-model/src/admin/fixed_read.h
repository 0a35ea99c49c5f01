// A read of fixed statements whose answer comes from their outcomes alone,
// so that a caller can send them and wait for the answers its own way (an
// event loop that must not block), then decode.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "db/executor.h"
#include "error.h"

namespace qel::admin {

// `decode` gives nothing when the outcomes do not settle the answer (the
// jobs are not where the statements read them): the read is then made
// through its ordinary function.
template <class T>
struct FixedRead {
  std::vector<db::Statement> statements;
  std::function<std::optional<ModelResult<T>>(std::vector<db::DbResult<db::QueryResult>>&&)> decode;
};

}  // namespace qel::admin
