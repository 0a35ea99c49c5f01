// A transaction that rolls back unless committed (or when dropped). One per
// session: beginning on a session that is inside a transaction, or whose
// transaction failed, is refused with Usage and leaves that transaction as
// it was. Model operations that should join it take it as an Executor.
#pragma once

#include <optional>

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

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  DbResult<void> commit();
  DbResult<void> rollback();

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
  std::optional<PooledConnection> owned_;
  Connection* conn_;
  bool open_ = true;
};

}  // namespace qel::db
