// A bounded pool of sessions shared by the threads of one process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "db/connection.h"

namespace qel::db {

struct PoolOptions {
  size_t max_connections = 10;
  size_t min_connections = 0;
  std::chrono::seconds acquire_timeout{30};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
};

class Pool;

// A session borrowed from the pool, returned when this handle goes away. A
// session left inside a transaction, or broken, is closed instead of reused.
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

  // Borrows a session, waiting at most the acquire timeout for one.
  DbResult<PooledConnection> acquire();

  // Convenience: one statement on a borrowed session.
  DbResult<QueryResult> query(std::string_view sql, const Params& params = {});
  DbResult<std::uint64_t> execute(std::string_view sql, const Params& params = {});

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
  bool expired(const Connection& conn, Connection::Clock::time_point now) const;

  std::string url_;
  PoolOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  size_t open_ = 0;  // idle + borrowed + being opened
};

}  // namespace qel::db
