/*
 * Runs a batch one statement at a time through the virtual query calls; after the first failure
 * the rest get a Usage error, so outcomes still match statements by index.
 */
#include "db/executor.h"

namespace qel::db {

DbError not_run_after_failure() {
  return DbError::make(DbError::Kind::Usage, "not run: an earlier statement sent with it failed");
}

std::vector<DbResult<QueryResult>> Executor::query_together(std::span<const Statement> statements) {
  std::vector<DbResult<QueryResult>> out;
  out.reserve(statements.size());
  bool failed = false;
  for (const auto& s : statements) {
    if (failed) {
      out.emplace_back(Err{not_run_after_failure()});
      continue;
    }
    out.push_back(s.prepared ? query_prepared(s.sql, *s.params) : query(s.sql, *s.params));
    // Stays set, since later statements skip this line.
    failed = !out.back();
  }
  return out;
}

}  // namespace qel::db
