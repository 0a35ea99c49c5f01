// A bounded pool of sessions shared by the threads of one process.
//
// Hand-back: a session comes back clean or not at all. When a borrower lets
// go of an idle session, the pool sends it the reset of Connection::reset
// (settings, role, listens, session advisory locks, temporary tables, the
// borrower's own prepared statements and cursors are all undone) and no one
// borrows it before the outcome is read, so no borrower sees what an earlier
// one changed. The borrower does not wait for that round trip: the server
// carries it out while the session sits idle, and the next borrower reads the
// outcome when it takes the session. Reset rather than close, because
// reconnecting costs a process start on the server per borrow, and because
// statements prepared through query_prepared survive it, planned once per
// session. A session is closed instead when it is still inside a transaction
// (or a failed one), when it is broken, when its reset fails, or when it has
// lived past max_lifetime. Cancellers taken from a session stop working when
// it is handed back.
//
// Liveness: before an idle session is handed out, whatever the server sent
// it meanwhile is read without a round trip (Connection::check_alive); a
// session the server has ended (pg_terminate_backend, a restart) is dropped
// and another one taken or opened, so a warmed pool survives the loss of all
// its sessions without failing a borrower.
//
// Thread safety: every member function may be called from any thread; a
// borrowed session belongs to its borrower alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/connection.h"

namespace qel::db {

struct PoolOptions {
  size_t max_connections = 10;
  size_t min_connections = 0;
  std::chrono::seconds acquire_timeout{30};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  // The statement and lock timeouts every session starts with.
  SessionLimits session;
};

// What the work the calling thread does next may spend, for a server that
// runs each request on a thread of its own and sets this around it:
//  - `first_acquire_by`: the latest instant the request's first borrow
//    waits until (earlier than the acquire timeout when the request already
//    waited for its thread); later borrows wait the acquire timeout again.
//  - `statement_timeout`: a statement timeout other than the sessions'
//    default for every session the request borrows through acquire() (a
//    bulk action's longer budget), set with one statement at the borrow and
//    undone by the reset at hand-back.
// Scopes do not nest: the last one made is in force until it ends.
class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  RequestBudget(std::optional<Clock::time_point> first_acquire_by,
                std::optional<std::chrono::milliseconds> statement_timeout);
  ~RequestBudget();
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;
};

class Pool;

// A session borrowed from the pool, handed back when this handle goes away.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  Connection& get() { return *conn_; }

 private:
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Creates the pool and opens its first session at once, so that a wrong
  // URL or an unreachable server is reported here.
  static DbResult<std::shared_ptr<Pool>> open(const std::string& url, const PoolOptions& options);

  // Borrows a live session, waiting at most the acquire timeout for one
  // (less, under a RequestBudget), and applies the budget's statement
  // timeout to it.
  DbResult<PooledConnection> acquire();

  // Convenience: one statement on a borrowed session, which goes back at
  // once (the result does not need it).
  DbResult<QueryResult> query(std::string_view sql, const Params& params = {});
  DbResult<QueryResult> query_prepared(std::string_view sql, const Params& params = {});
  DbResult<std::uint64_t> execute(std::string_view sql, const Params& params = {});

  // A snapshot of the sessions, for monitoring: those borrowed (or being
  // opened or checked), those idle, and the borrowers waiting for one.
  struct Usage {
    size_t in_use = 0;
    size_t idle = 0;
    size_t waiting = 0;
  };
  Usage usage();

  const PoolOptions& options() const { return options_; }
  const std::string& url() const { return url_; }

  Pool(std::string url, PoolOptions options);

 private:
  friend class PooledConnection;
  struct Idle {
    std::unique_ptr<Connection> conn;
    Connection::Clock::time_point since;
  };
  void give_back(std::unique_ptr<Connection> conn);
  // acquire() without the budget's statement timeout.
  DbResult<PooledConnection> borrow();
  bool expired(const Connection& conn, Connection::Clock::time_point now) const;
  // Closes a session that counted as open (outside the lock: closing talks
  // to the server).
  void discard(std::unique_ptr<Connection> conn);

  // Constant after construction.
  const std::string url_;
  PoolOptions options_;

  std::mutex mu_;
  std::condition_variable cv_;  // signalled when a session comes back or a slot frees
  std::deque<Idle> idle_;       // guarded by mu_; the most recently returned last
  size_t open_ = 0;             // guarded by mu_; idle + borrowed + being opened or checked
  size_t waiting_ = 0;          // guarded by mu_; borrowers waiting on cv_
};

}  // namespace qel::db
