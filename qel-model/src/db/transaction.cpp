#include "db/transaction.h"

namespace qel::db {

Transaction::Transaction(Connection* conn, std::optional<PooledConnection> owned)
    : owned_(std::move(owned)), conn_(conn) {}

Transaction::Transaction(Transaction&& other) noexcept
    : owned_(std::move(other.owned_)), conn_(other.conn_), open_(other.open_) {
  if (owned_) conn_ = &owned_->get();
  other.open_ = false;
}

DbResult<Transaction> Transaction::begin(Connection& conn) {
  QEL_TRY(conn.execute("BEGIN"));
  return Transaction(&conn, std::nullopt);
}

DbResult<Transaction> Transaction::begin(Pool& pool) {
  QEL_TRY_ASSIGN(auto pooled, pool.acquire());
  QEL_TRY(pooled->execute("BEGIN"));
  Connection* conn = &pooled.get();
  return Transaction(conn, std::move(pooled));
}

Transaction::~Transaction() {
  if (open_) (void)rollback();
}

DbResult<void> Transaction::commit() {
  open_ = false;
  QEL_TRY_ASSIGN(auto result, conn_->query("COMMIT"));
  // COMMIT of a failed transaction "succeeds" with the tag ROLLBACK.
  if (result.command_tag() == "ROLLBACK") {
    return Err{DbError::make(DbError::Kind::Protocol, "transaction was rolled back by the server")};
  }
  return {};
}

DbResult<void> Transaction::rollback() {
  open_ = false;
  QEL_TRY(conn_->execute("ROLLBACK"));
  return {};
}

}  // namespace qel::db
