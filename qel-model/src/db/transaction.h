// A transaction that rolls back unless committed (or when dropped). One per
// session: beginning on a session that is inside a transaction, or whose
// transaction failed, is refused with Usage and leaves that transaction as
// it was. Model operations that should join it take it as an Executor.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "db/pool.h"

namespace qel::db {

class Transaction final : public Executor {
 public:
  // Begins on a session the caller keeps alive; refused when the session is
  // not idle.
  static DbResult<Transaction> begin(Connection& conn);
  // Borrows a session from the pool and begins on it; the session goes back
  // when the transaction ends.
  static DbResult<Transaction> begin(Pool& pool);
  // Begins on a pooled session with `first` sent along (one round trip):
  // their outcomes, in order, go to `outcomes`. A failed one fails the
  // transaction, which the caller then drops.
  static DbResult<Transaction> begin_together(Pool& pool, std::span<const Statement> first,
                                              std::vector<DbResult<QueryResult>>& outcomes);
  // The same on a session the caller keeps alive; refused when it is not
  // idle.
  static DbResult<Transaction> begin_together(Connection& conn, std::span<const Statement> first,
                                              std::vector<DbResult<QueryResult>>& outcomes);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  DbResult<void> commit();
  // Runs `last` and commits, in one round trip: their outcomes, in order.
  // When one fails nothing is committed and the commit's failure is the
  // outcome of every statement after it; a COMMIT that comes back as
  // ROLLBACK fails the last one.
  std::vector<DbResult<QueryResult>> commit_together(std::span<const Statement> last);
  DbResult<void> rollback();

  // Until commit or rollback (commit_together included).
  bool is_open() const { return open_; }
  Connection& conn() { return *conn_; }
  Connection& session() override { return *conn_; }
  using Executor::execute;
  using Executor::query;
  // Refused with Usage once the transaction has ended: the statement would
  // run outside it.
  DbResult<QueryResult> query(std::string_view sql, const Params& params) override;
  DbResult<QueryResult> query_prepared(std::string_view sql, const Params& params) override;
  DbResult<std::uint64_t> execute(std::string_view sql, const Params& params) override;
  DbResult<std::uint64_t> copy_from(std::string_view sql, const CopyFill& fill) override;
  std::vector<DbResult<QueryResult>> query_together(std::span<const Statement> statements) override;

 private:
  Transaction(Connection* conn, std::optional<PooledConnection> owned);
  DbResult<void> run_commit_hook();
  std::optional<PooledConnection> owned_;
  Connection* conn_;
  bool open_ = true;
};

}  // namespace qel::db
