#include "db/transaction.h"

#include "db/commit_hook.h"

namespace qel::db {
namespace {
// The server would answer a second BEGIN with a mere warning, and the inner
// Transaction's commit or rollback would then end the outer one.
DbResult<void> refuse_nested(Connection& conn) {
  if (!conn.is_idle()) {
    return Err{DbError::make(DbError::Kind::Usage, "a transaction is already open on this session")};
  }
  return {};
}

// BEGIN and `first` in one batch on `conn`: BEGIN inside the batch makes it
// an ordinary transaction that outlives the batch (failed, when a statement
// after it failed); a BEGIN that failed leaves none open.
DbResult<void> send_begin_with(Connection& conn, std::span<const Statement> first,
                               std::vector<DbResult<QueryResult>>& outcomes) {
  static const Params none;
  std::vector<Statement> all;
  all.reserve(first.size() + 1);
  all.push_back({"BEGIN", &none});
  all.insert(all.end(), first.begin(), first.end());
  auto answers = conn.query_together(all);
  if (!answers.front()) return Err{std::move(answers.front()).error()};
  outcomes.clear();
  for (std::size_t i = 1; i < answers.size(); ++i) outcomes.push_back(std::move(answers[i]));
  return {};
}
}  // namespace

namespace {
thread_local CommitHook* installed_hook = nullptr;
}  // namespace

CommitHook* CommitHook::current() { return installed_hook; }
CommitHook::Installed::Installed(CommitHook& hook) : previous_(installed_hook) { installed_hook = &hook; }
CommitHook::Installed::~Installed() { installed_hook = previous_; }

// The installed hook's step, before COMMIT: a failed step ends the
// transaction with a rollback and is the commit's outcome.
DbResult<void> Transaction::run_commit_hook() {
  CommitHook* hook = CommitHook::current();
  if (!hook || !open_) return {};
  auto step = hook->before_commit(*this);
  if (!step) (void)rollback();
  return step;
}

Transaction::Transaction(Connection* conn, std::optional<PooledConnection> owned)
    : owned_(std::move(owned)), conn_(conn) {}

Transaction::Transaction(Transaction&& other) noexcept
    : owned_(std::move(other.owned_)), conn_(other.conn_), open_(other.open_) {
  if (owned_) conn_ = &owned_->get();
  other.open_ = false;
}

DbResult<Transaction> Transaction::begin(Connection& conn) {
  QEL_TRY(refuse_nested(conn));
  QEL_TRY(conn.execute("BEGIN"));
  return Transaction(&conn, std::nullopt);
}

DbResult<Transaction> Transaction::begin(Pool& pool) {
  QEL_TRY_ASSIGN(auto pooled, pool.acquire());
  QEL_TRY(pooled->execute("BEGIN"));
  Connection* conn = &pooled.get();
  return Transaction(conn, std::move(pooled));
}

DbResult<Transaction> Transaction::begin_together(Pool& pool, std::span<const Statement> first,
                                                  std::vector<DbResult<QueryResult>>& outcomes) {
  QEL_TRY_ASSIGN(auto pooled, pool.acquire());
  QEL_TRY(send_begin_with(*pooled, first, outcomes));
  Connection* conn = &pooled.get();
  return Transaction(conn, std::move(pooled));
}

DbResult<Transaction> Transaction::begin_together(Connection& conn, std::span<const Statement> first,
                                                  std::vector<DbResult<QueryResult>>& outcomes) {
  QEL_TRY(refuse_nested(conn));
  QEL_TRY(send_begin_with(conn, first, outcomes));
  return Transaction(&conn, std::nullopt);
}

Transaction::~Transaction() {
  if (open_) (void)rollback();
}

namespace {
// After its end the session may already carry someone else's transaction,
// which a second COMMIT or ROLLBACK would end.
DbError already_ended() { return DbError::make(DbError::Kind::Usage, "the transaction has already ended"); }
}  // namespace

DbResult<QueryResult> Transaction::query(std::string_view sql, const Params& params) {
  if (!open_) return Err{already_ended()};
  return conn_->query(sql, params);
}

DbResult<QueryResult> Transaction::query_prepared(std::string_view sql, const Params& params) {
  if (!open_) return Err{already_ended()};
  return conn_->query_prepared(sql, params);
}

DbResult<std::uint64_t> Transaction::execute(std::string_view sql, const Params& params) {
  if (!open_) return Err{already_ended()};
  return conn_->execute(sql, params);
}

DbResult<std::uint64_t> Transaction::copy_from(std::string_view sql, const CopyFill& fill) {
  if (!open_) return Err{already_ended()};
  return conn_->copy_from(sql, fill);
}

std::vector<DbResult<QueryResult>> Transaction::query_together(std::span<const Statement> statements) {
  if (!open_) {
    std::vector<DbResult<QueryResult>> out;
    for (std::size_t i = 0; i < statements.size(); ++i) out.emplace_back(Err{already_ended()});
    return out;
  }
  return conn_->query_together(statements);
}

DbResult<void> Transaction::commit() {
  if (!open_) return Err{already_ended()};
  QEL_TRY(run_commit_hook());
  open_ = false;
  QEL_TRY_ASSIGN(auto result, conn_->query("COMMIT"));
  // COMMIT of a failed transaction "succeeds" with the tag ROLLBACK.
  if (result.command_tag() == "ROLLBACK") {
    return Err{DbError::make(DbError::Kind::Protocol, "transaction was rolled back by the server")};
  }
  return {};
}

std::vector<DbResult<QueryResult>> Transaction::commit_together(std::span<const Statement> last) {
  if (auto step = run_commit_hook(); !step) {
    std::vector<DbResult<QueryResult>> out;
    for (std::size_t i = 0; i < last.size(); ++i) out.emplace_back(Err{step.error()});
    return out;
  }
  static const Params none;
  std::vector<Statement> all(last.begin(), last.end());
  all.push_back({"COMMIT", &none});
  auto answers = query_together(all);
  DbResult<QueryResult> committed = std::move(answers.back());
  answers.pop_back();
  if (!open_) return answers;
  open_ = false;
  if (committed && committed->command_tag() == "ROLLBACK") {
    committed = Err{DbError::make(DbError::Kind::Protocol, "transaction was rolled back by the server")};
  }
  if (committed) return answers;
  // A statement that failed left the transaction failed and still open,
  // its COMMIT not run.
  if (!conn_->is_idle()) (void)conn_->execute("ROLLBACK");
  for (auto& answer : answers) {
    if (answer) answer = Err{committed.error()};
  }
  return answers;
}

DbResult<void> Transaction::rollback() {
  if (!open_) return Err{already_ended()};
  open_ = false;
  QEL_TRY(conn_->execute("ROLLBACK"));
  return {};
}

}  // namespace qel::db
