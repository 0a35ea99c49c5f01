// The pool-taking form of an operation that works on one session: the
// session is borrowed for the operation alone, and a failed borrow is the
// operation's error.
#pragma once

#include <type_traits>
#include <utility>

#include "db/pool.h"
#include "error.h"

namespace qel {

template <class F>
auto on_pooled_session(db::Pool& pool, F&& work) -> std::invoke_result_t<F, db::Executor&> {
  auto conn = pool.acquire();
  if (!conn) return Err{ModelError::from_database_error(std::move(conn).error())};
  return std::forward<F>(work)(conn->get());
}

}  // namespace qel
