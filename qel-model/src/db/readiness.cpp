#include "db/readiness.h"

#include <algorithm>

namespace qel::db {

DbResult<void> check_ready(Pool& pool, std::chrono::milliseconds within) {
  // The whole probe keeps to `within`: the wait for a session, then the
  // wait for the answer, which a server that took the statement and hangs
  // never gives.
  const auto deadline = RequestBudget::Clock::now() + within;
  RequestBudget budget(deadline, std::nullopt);
  QEL_TRY_ASSIGN(auto conn, pool.acquire());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RequestBudget::Clock::now());
  return conn->answers_within(std::max(left, std::chrono::milliseconds(1)));
}

}  // namespace qel::db
