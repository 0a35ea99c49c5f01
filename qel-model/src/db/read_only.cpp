/*
 * Asks the server itself over a pooled session, comparing there so the answer decodes as a
 * boolean.
 */
#include "db/read_only.h"

namespace qel::db {

DbResult<bool> transaction_read_only(Pool& pool) {
  QEL_TRY_ASSIGN(auto result, pool.query("SELECT current_setting('transaction_read_only') = 'on'"));
  QEL_TRY_ASSIGN(auto row, result.first());
  return row.get<bool>(0);
}

}  // namespace qel::db
