// A transaction that rolls back unless committed.
#pragma once

#include <optional>

#include "db/pool.h"

namespace qel::db {

class Transaction final : public Executor {
 public:
  // Begins on a session the caller keeps alive.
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
  DbResult<QueryResult> query(std::string_view sql, const Params& params) override { return conn_->query(sql, params); }
  DbResult<std::uint64_t> execute(std::string_view sql, const Params& params) override {
    return conn_->execute(sql, params);
  }

 private:
  Transaction(Connection* conn, std::optional<PooledConnection> owned);
  std::optional<PooledConnection> owned_;
  Connection* conn_;
  bool open_ = true;
};

}  // namespace qel::db
