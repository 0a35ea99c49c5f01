// One PostgreSQL session. Every session is set to UTC and ISO dates on
// connect, so that timestamps decode the same whatever the server's defaults.
//
// A Connection is used by one thread at a time; only a Canceller taken from
// it may be used from another thread while a statement runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "db/executor.h"
#include "db/params.h"
#include "db/query_result.h"

struct pg_conn;

namespace qel::db {

// Stops the statement that a session is running, from any thread: for a
// request's deadline, or for an interrupt that a signal-watching thread
// receives. Not async-signal-safe (it takes a lock); call it from a thread.
// Copies share one target.
class Canceller {
 public:
  // Asks the server to cancel whatever the session runs right now. The
  // statement then fails with QueryCanceled (a transaction it ran in is
  // aborted); when nothing is running, nothing happens. Fails with Usage
  // once the session has been closed or handed back to its pool, so that a
  // late cancel never reaches the session's next borrower.
  DbResult<void> cancel() const;

  struct Target;

 private:
  friend class Connection;
  explicit Canceller(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  std::shared_ptr<Target> target_;
};

// Limits a session starts with, so that no statement of a borrower holds
// its session, or waits for a lock, without end. Sent with the connection
// request (as the "options" connection parameter, in front of whatever the
// URL or PGOPTIONS gives, which therefore still wins): they are then the
// session's defaults, which the reset at hand-back (RESET ALL) returns to.
struct SessionLimits {
  std::optional<std::chrono::milliseconds> statement_timeout;
  std::optional<std::chrono::milliseconds> lock_timeout;
};

class Connection final : public Executor {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `url` (a postgresql:// URL or a key=value string) and
  // prepares the session. `connect_timeout` bounds the connection attempt.
  static DbResult<std::unique_ptr<Connection>> open(const std::string& url, std::chrono::seconds connect_timeout,
                                                    const SessionLimits& limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with numbered parameters, over the extended protocol.
  using Executor::execute;
  using Executor::query;
  DbResult<QueryResult> query(std::string_view sql, const Params& params) override;
  DbResult<QueryResult> query_prepared(std::string_view sql, const Params& params) override;
  // The same, returning the number of affected rows.
  DbResult<std::uint64_t> execute(std::string_view sql, const Params& params) override;
  Connection& session() override { return *this; }
  DbResult<std::uint64_t> copy_from(std::string_view sql, const CopyFill& fill) override;
  std::vector<DbResult<QueryResult>> query_together(std::span<const Statement> statements) override;
  // SELECT 1, its answer waited for `within` at most. A session that gives
  // none by then is left broken, so that the pool closes it rather than
  // hand out a session with a statement still running.
  DbResult<void> answers_within(std::chrono::milliseconds within);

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

  // Whether an idle session still has its server, judged without a round
  // trip: whatever the server sent meanwhile is read (a session the server
  // ends is told so before the socket closes), then the status is looked at.
  // False for a session the server has ended or is ending.
  bool check_alive();

  // Puts an idle session back as `open` left it: every setting (role and
  // session authorization included) back to its value at connect and our
  // session defaults re-applied, listens ended, session advisory locks
  // released, temporary tables, cursors and prepared statements other than
  // those of query_prepared dropped, sequence state forgotten. One round
  // trip, split in two so that a pool need not wait for it: begin_reset sends
  // it, and the server carries it out meanwhile; finish_reset reads the
  // outcome (waiting for it if need be) and must come before any other use of
  // the session. reset() does both.
  DbResult<void> reset();
  DbResult<void> begin_reset();
  DbResult<void> finish_reset();
  // Whether finish_reset would not wait: no reset is pending, or its whole
  // outcome has arrived (or the session broke). Reads what arrived, never
  // blocks.
  bool reset_arrived();
  // Whether anything but statements of query_prepared ran since the session
  // was opened or last reset, so that it may differ from its clean state.
  bool needs_reset() const { return touched_; }

  // A handle that cancels this session's running statement from another
  // thread, valid until the session is closed or `disarm_cancellers` is
  // called.
  Canceller canceller();
  // Makes every Canceller taken so far a no-op. Waits for a cancel request
  // that is being sent right now.
  void disarm_cancellers();

  // Notifications this session has received on the channels it listens to
  // (delivered when the sender commits), oldest first, read without a round
  // trip; each is returned once.
  struct Notification {
    std::string channel;
    std::string payload;
  };
  std::vector<Notification> take_notifications();

  // The session's backend process id (for tests and diagnostics).
  int backend_pid() const;
  // The exchanges with the server this session has waited for (or, for a
  // reset or a batch sent on the event loop, started) since it was opened:
  // statements, preparations, batches, type lookups and resets. For tests
  // that hold an operation to a number of round trips.
  std::uint64_t round_trips() const { return round_trips_; }

 private:
  explicit Connection(pg_conn* conn);
  static void on_notice(void* self, const pg_result* notice);
  DbResult<std::map<Oid, std::string>> resolve_column_types(pg_result* result);
  // The parameters' texts as libpq takes them (valid while `params` lives).
  static std::vector<const char*> param_values(const Params& params);
  // A statement's result checked and typed; takes ownership of `result`.
  DbResult<QueryResult> take_result(pg_result* result);
  DbResult<void> prepare_params(const Params& params, std::vector<Oid>& types);
  // A simple-query text, every result drained; the first error is the outcome.
  DbResult<void> run_text(std::string_view sql);
  // The session defaults, and the names of our types, in one round trip.
  DbResult<void> set_up();

  // A batch of statements sent at once in pipeline mode: sent whole or in
  // part (Pipeline::synced says which), then each result the session reads
  // is accepted in order until the batch is finished; its raw results, one
  // per statement in order, are null for a statement the session failed to
  // send or answer. answers() types them and names the stale statements it
  // forgets.
  struct Pipeline;
  void send_pipeline(std::span<const Statement> statements, const std::vector<std::vector<Oid>>& types, Pipeline& p);
  void accept(Pipeline& p, pg_result* r);
  void end_pipeline();
  std::vector<DbResult<QueryResult>> answers(Pipeline& p, std::vector<std::string>& stale);
  pg_conn* conn_;
  // Set when the session could not leave pipeline mode: it can run nothing
  // more and counts as broken.
  bool stuck_ = false;
  Clock::time_point created_at_;
  // Set when the server announced that it is ending the session (a FATAL
  // message arriving while idle is delivered as a notice).
  bool server_ending_ = false;
  std::shared_ptr<Canceller::Target> cancel_target_;
  std::map<std::string, Oid> oid_by_name_;
  // Statements prepared on this session, by text; a reset keeps them unless
  // a borrower dropped them. Names are never reused, so a name forgotten here
  // can still be dropped on the server later.
  std::map<std::string, std::string, std::less<>> prepared_;
  std::uint64_t statements_made_ = 0;
  std::uint64_t round_trips_ = 0;
  // begin_reset sent the reset; its results are not read yet.
  bool reset_pending_ = false;
  // Set by every statement that does not go through query_prepared.
  bool touched_ = false;
  std::map<Oid, std::string> name_by_oid_;
};

}  // namespace qel::db
