// The pool-taking form of an operation that works on one session: the
// session is borrowed for the operation alone, goes back when it returns,
// and a failed borrow is the operation's error.
#pragma once

#include <type_traits>
#include <utility>

#include "db/pool.h"
#include "error.h"

namespace qel {

// `act(session)` on a borrowed session. The act gets the borrowed session
// itself, so that it may run several transactions on it in turn, or read
// after its own commit what it changed, without a second borrow.
template <class F>
auto on_borrowed_session(db::Pool& pool, F&& act) -> std::invoke_result_t<F, db::PooledConnection&> {
  auto session = pool.acquire();
  if (!session) return Err{ModelError::from_database_error(std::move(session).error())};
  return std::forward<F>(act)(*session);
}

// The same for work that needs only something to run statements on.
template <class F>
auto on_pooled_session(db::Pool& pool, F&& work) -> std::invoke_result_t<F, db::Executor&> {
  return on_borrowed_session(pool, [&](db::PooledConnection& session) -> std::invoke_result_t<F, db::Executor&> {
    return std::forward<F>(work)(session.get());
  });
}

}  // namespace qel
