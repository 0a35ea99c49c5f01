// One PostgreSQL session. Every session is set to UTC and ISO dates on
// connect, so that timestamps decode the same whatever the server's defaults.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "db/error.h"
#include "db/executor.h"
#include "db/params.h"
#include "db/query_result.h"

struct pg_conn;

namespace qel::db {

class Connection final : public Executor {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `url` (a postgresql:// URL or a key=value string) and
  // prepares the session. `connect_timeout` bounds the connection attempt.
  static DbResult<std::unique_ptr<Connection>> open(const std::string& url,
                                                    std::chrono::seconds connect_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with numbered parameters, over the extended protocol.
  using Executor::execute;
  using Executor::query;
  DbResult<QueryResult> query(std::string_view sql, const Params& params) override;
  // The same, returning the number of affected rows.
  DbResult<std::uint64_t> execute(std::string_view sql, const Params& params) override;
  Connection& session() override { return *this; }
  // A text of several statements without parameters, in one round trip of
  // the simple-query protocol. Without transaction control of its own, the
  // server runs the whole text as one implicit transaction.
  DbResult<void> batch(std::string_view sql);

  // OID of a type by its (schema-qualified) name; cached for the session.
  DbResult<Oid> type_oid(const std::string& type_name);
  // Forget cached type OIDs (after DDL that may have recreated a type).
  void forget_types();

  bool is_broken() const;
  // True when no transaction is open or failed on the session.
  bool is_idle() const;
  Clock::time_point created_at() const { return created_at_; }

  // The session's backend process id (for tests and diagnostics).
  int backend_pid() const;

 private:
  explicit Connection(pg_conn* conn);
  DbResult<std::map<Oid, std::string>> resolve_column_types(pg_result* result);
  DbResult<void> prepare_params(const Params& params, std::vector<Oid>& types);

  pg_conn* conn_;
  Clock::time_point created_at_;
  std::map<std::string, Oid> oid_by_name_;
  std::map<Oid, std::string> name_by_oid_;
};

}  // namespace qel::db
