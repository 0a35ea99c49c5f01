// Executor: where a statement runs. Model operations that compose into a
// caller's unit of work take an `Executor&` and never begin, commit or roll
// back themselves: handed a Transaction they run inside it, handed a bare
// Connection each statement is its own implicit transaction. Whoever owns the
// Transaction decides when the work becomes visible.
//
// There is one transaction per session: Transaction::begin refuses a session
// that is already inside one, so an operation can never end its caller's
// transaction by beginning and committing its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/params.h"
#include "db/query_result.h"

namespace qel::db {

class Connection;

// One statement of several sent together.
struct Statement {
  std::string_view sql;
  const Params* params;
  // Through a prepared statement of the session (query_prepared's rules) or
  // planned for its values (query's).
  bool prepared = true;
};

// The outcome of a statement not run because one sent before it failed.
DbError not_run_after_failure();

class Executor {
 public:
  virtual ~Executor() = default;

  // One statement with numbered parameters.
  virtual DbResult<QueryResult> query(std::string_view sql, const Params& params) = 0;
  DbResult<QueryResult> query(std::string_view sql) { return query(sql, Params{}); }
  // The same through a statement the session prepares on its first use and
  // keeps, so that its plan is made once per session rather than per call.
  // For statements of fixed text run often, whose best plan does not depend
  // on the parameter values, and which leave the session as they found it
  // (no settings, locks held past the statement, listens, cursors or
  // temporary tables): a pooled session that ran nothing else goes back
  // without a reset.
  virtual DbResult<QueryResult> query_prepared(std::string_view sql, const Params& params) { return query(sql, params); }
  // The same, returning the number of affected rows.
  virtual DbResult<std::uint64_t> execute(std::string_view sql, const Params& params) = 0;
  DbResult<std::uint64_t> execute(std::string_view sql) { return execute(sql, Params{}); }
  // Runs `sql`, a COPY ... FROM STDIN, and streams it its data: `fill`
  // appends the next part to the (emptied) chunk it is given and says
  // whether more follows, so the server takes in one part while the next
  // is made, and no more than a part is ever held. An error from `fill`
  // abandons the COPY (the server undoes it) and is the outcome. Returns
  // the number of rows copied.
  using CopyFill = std::function<DbResult<bool>(std::string& chunk)>;
  virtual DbResult<std::uint64_t> copy_from(std::string_view sql, const CopyFill& fill) = 0;
  // Runs the statements in order and gives each one's outcome; a statement
  // after a failed one is not run, and its outcome says so. A session sends
  // them all before it waits for the first answer, so that they cost one
  // round trip, and outside a transaction they then share one implicit
  // transaction: a failure also undoes what the ones before it did. Other
  // executors run them one at a time.
  virtual std::vector<DbResult<QueryResult>> query_together(std::span<const Statement> statements);

  // The session the statements run on (for LISTEN-free session facts such as
  // the backend pid or cached type OIDs).
  virtual Connection& session() = 0;

  // The first row's first column, typed (RowNotFound when there is no row).
  template <class T>
  DbResult<T> query_scalar(std::string_view sql, const Params& params = {}) {
    QEL_TRY_ASSIGN(auto result, query(sql, params));
    QEL_TRY_ASSIGN(auto row, result.first());
    return row.template get<T>(0);
  }
};

}  // namespace qel::db
