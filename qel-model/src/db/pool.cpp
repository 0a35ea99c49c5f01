#include "db/pool.h"

#include <fmt/format.h>

#include <vector>

namespace qel::db {
namespace {

// The budget of the request the thread runs; see RequestBudget.
struct ThreadBudget {
  std::optional<Connection::Clock::time_point> first_acquire_by;
  std::optional<std::chrono::milliseconds> statement_timeout;
};
thread_local ThreadBudget current_budget;

}  // namespace

RequestBudget::RequestBudget(std::optional<Clock::time_point> first_acquire_by,
                             std::optional<std::chrono::milliseconds> statement_timeout) {
  current_budget = ThreadBudget{first_acquire_by, statement_timeout};
}

RequestBudget::~RequestBudget() { current_budget = ThreadBudget{}; }

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  pool_.reset();
}

Pool::Pool(std::string url, PoolOptions options) : url_(std::move(url)), options_(options) {
  if (options_.max_connections == 0) options_.max_connections = 1;
}

DbResult<std::shared_ptr<Pool>> Pool::open(const std::string& url, const PoolOptions& options) {
  auto pool = std::make_shared<Pool>(url, options);
  QEL_TRY_ASSIGN(auto first, Connection::open(url, options.acquire_timeout, options.session));
  std::lock_guard lock(pool->mu_);
  pool->idle_.push_back({std::move(first), Connection::Clock::now()});
  pool->open_ = 1;
  return pool;
}

bool Pool::expired(const Connection& conn, Connection::Clock::time_point now) const {
  return now - conn.created_at() >= options_.max_lifetime;
}

void Pool::discard(std::unique_ptr<Connection> conn) {
  conn.reset();
  std::lock_guard lock(mu_);
  --open_;
  cv_.notify_one();
}

DbResult<PooledConnection> Pool::acquire() {
  QEL_TRY_ASSIGN(auto conn, borrow());
  // Once the request holds a session, its later borrows wait as long as
  // any other.
  current_budget.first_acquire_by.reset();
  if (auto timeout = current_budget.statement_timeout) {
    // An integer: nothing of the caller's reaches the text.
    QEL_TRY(conn->execute(fmt::format("SET statement_timeout = '{}ms'", std::max<long long>(0, timeout->count()))));
  }
  return conn;
}

DbResult<PooledConnection> Pool::borrow() {
  auto deadline = Connection::Clock::now() + options_.acquire_timeout;
  if (current_budget.first_acquire_by) deadline = std::min(deadline, *current_budget.first_acquire_by);
  std::unique_lock lock(mu_);
  while (true) {
    const auto now = Connection::Clock::now();
    // Reap sessions that sat idle too long or lived too long, keeping the
    // minimum; they are closed after the lock is let go.
    std::vector<std::unique_ptr<Connection>> reaped;
    for (auto it = idle_.begin(); it != idle_.end();) {
      bool stale = now - it->since >= options_.idle_timeout && open_ - reaped.size() > options_.min_connections;
      if (stale || expired(*it->conn, now) || it->conn->is_broken()) {
        reaped.push_back(std::move(it->conn));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (!reaped.empty()) {
      open_ -= reaped.size();
      lock.unlock();
      reaped.clear();
      lock.lock();
      continue;
    }
    if (!idle_.empty()) {
      // The most recently returned session whose reset has already come
      // back, if any: a borrower that follows its own hand-back then does not
      // wait for that round trip. Looking does not block.
      auto pick = std::prev(idle_.end());
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->conn->reset_arrived()) {
          pick = std::prev(it.base());
          break;
        }
      }
      auto conn = std::move(pick->conn);
      idle_.erase(pick);
      lock.unlock();
      // The reset sent at hand-back is read here, and the check reads the
      // socket, so both run outside the lock; the session still counts as
      // open meanwhile.
      if (conn->finish_reset().ok() && conn->check_alive()) {
        return PooledConnection(shared_from_this(), std::move(conn));
      }
      conn.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < options_.max_connections) {
      ++open_;
      lock.unlock();
      auto remaining = std::chrono::duration_cast<std::chrono::seconds>(deadline - Connection::Clock::now());
      auto conn = Connection::open(url_, std::max(remaining, std::chrono::seconds(1)), options_.session);
      if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return Err{std::move(conn).error()};
      }
      return PooledConnection(shared_from_this(), std::move(conn).value());
    }
    ++waiting_;
    const auto woke = cv_.wait_until(lock, deadline);
    --waiting_;
    if (woke == std::cv_status::timeout && idle_.empty() && open_ >= options_.max_connections) {
      return Err{DbError::make(DbError::Kind::PoolTimeout, "timed out waiting for a connection")};
    }
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  // First, so that a cancel meant for the borrower cannot reach the next one.
  conn->disarm_cancellers();
  const auto now = Connection::Clock::now();
  // A session inside a transaction (or a failed one) is closed rather than
  // rolled back: its borrower lost track of it, and it may still be busy.
  // The reset is only sent: the borrower goes on while the server carries it
  // out, and the next borrower reads its outcome. A session that ran only
  // prepared statements is as clean as it came and needs none.
  bool keep = !conn->is_broken() && conn->is_idle() && !expired(*conn, now) &&
              (!conn->needs_reset() || conn->begin_reset().ok());
  if (!keep) return discard(std::move(conn));
  std::lock_guard lock(mu_);
  idle_.push_back({std::move(conn), Connection::Clock::now()});
  cv_.notify_one();
}

Pool::Usage Pool::usage() {
  std::lock_guard lock(mu_);
  return Usage{open_ - idle_.size(), idle_.size(), waiting_};
}

DbResult<QueryResult> Pool::query(std::string_view sql, const Params& params) {
  QEL_TRY_ASSIGN(auto conn, acquire());
  return conn->query(sql, params);
}

DbResult<QueryResult> Pool::query_prepared(std::string_view sql, const Params& params) {
  QEL_TRY_ASSIGN(auto conn, acquire());
  return conn->query_prepared(sql, params);
}

DbResult<std::uint64_t> Pool::execute(std::string_view sql, const Params& params) {
  QEL_TRY_ASSIGN(auto conn, acquire());
  return conn->execute(sql, params);
}

}  // namespace qel::db
