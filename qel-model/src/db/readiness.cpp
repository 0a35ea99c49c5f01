#include "db/readiness.h"

namespace qel::db {

DbResult<void> check_ready(Pool& pool, std::chrono::milliseconds within) {
  // No statement timeout of its own: setting one would cost a round trip
  // and a reset at hand-back, for a statement the server answers at once.
  RequestBudget budget(RequestBudget::Clock::now() + within, std::nullopt);
  QEL_TRY_ASSIGN(auto conn, pool.acquire());
  // Prepared, so that the session comes back as clean as it went out.
  QEL_TRY_ASSIGN(auto result, conn->query_prepared("SELECT 1", {}));
  if (result.rows() != 1) return Err{DbError::make(DbError::Kind::Protocol, "SELECT 1 returned no row")};
  return {};
}

}  // namespace qel::db
