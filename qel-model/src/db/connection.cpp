#include "db/connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

namespace qel::db {
namespace {

// Settings every session needs for the text formats the decoders expect.
constexpr std::string_view kSessionSetup =
    "SET TIME ZONE 'UTC'; SET DateStyle = 'ISO, MDY'; SET IntervalStyle = 'postgres'; "
    "SET bytea_output = 'hex'; SET extra_float_digits = 3; SET client_encoding = 'UTF8'";

// DISCARD ALL, spelled out, less what is ours to keep. DISCARD ALL itself
// cannot share a text with the setup that must follow it (it refuses to run
// inside the implicit transaction of a multi-statement text). RESET ALL
// returns every setting to its value at connect, which keeps the URL's
// settings. Statements prepared through query_prepared and the session's
// cached plans stay: their texts are ours, and the server re-plans them
// whenever what they read changes, so keeping them is what saves planning a
// statement on every borrow. The listing that ends the text tells
// finish_reset which prepared statements are not ours (a borrower's PREPARE)
// and which of ours a borrower dropped.
constexpr std::string_view kSessionDiscard =
    "CLOSE ALL; SET SESSION AUTHORIZATION DEFAULT; RESET ALL; UNLISTEN *; "
    "SELECT pg_advisory_unlock_all(); DISCARD TEMP; DISCARD SEQUENCES; ";
constexpr std::string_view kListPrepared = "; SELECT name, from_sql FROM pg_prepared_statements";

// The server's refusal to run a prepared statement whose result columns
// changed under it (DDL replaced a view it reads, say): it must be prepared
// again.
bool is_stale_statement(const DbError& e) {
  return e.sqlstate == "0A000" && e.message.find("cached plan must not change result type") != std::string::npos;
}

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

DbError server_error(const PGresult* r) {
  DbError e;
  e.kind = DbError::Kind::Server;
  e.message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  e.sqlstate = field(r, PG_DIAG_SQLSTATE);
  e.severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  e.detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  e.hint = field(r, PG_DIAG_MESSAGE_HINT);
  e.schema = field(r, PG_DIAG_SCHEMA_NAME);
  e.table = field(r, PG_DIAG_TABLE_NAME);
  e.column = field(r, PG_DIAG_COLUMN_NAME);
  e.constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  if (e.message.empty()) e.message = PQresultErrorMessage(r);
  return e;
}

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Turns a finished PGresult into success or a DbError; takes ownership.
DbResult<PGresult*> check(PGconn* conn, PGresult* r) {
  if (!r) return Err{DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn)))};
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return r;
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR: {
      DbError e = PQresultErrorField(r, PG_DIAG_SQLSTATE)
                      ? server_error(r)
                      : DbError::make(DbError::Kind::Connection, trimmed(PQresultErrorMessage(r)));
      PQclear(r);
      return Err{std::move(e)};
    }
    default: {
      auto e = DbError::make(DbError::Kind::Protocol,
                             fmt::format("unexpected result status {}", PQresStatus(PQresultStatus(r))));
      PQclear(r);
      return Err{std::move(e)};
    }
  }
}

bool is_builtin(Oid o) { return o < 16384; }

// The "options" connection parameter carrying `limits`, followed by the
// options the URL gives (or else PGOPTIONS); empty when there are no limits.
// A URL that libpq cannot parse is left for the connection attempt to report.
std::string startup_options(const std::string& url, const SessionLimits& limits) {
  std::string out;
  auto add = [&](const char* name, const std::optional<std::chrono::milliseconds>& value) {
    if (!value) return;
    out += fmt::format("{}-c {}={}ms", out.empty() ? "" : " ", name, std::max<long long>(0, value->count()));
  };
  add("statement_timeout", limits.statement_timeout);
  add("lock_timeout", limits.lock_timeout);
  if (out.empty()) return out;
  std::string given;
  if (PQconninfoOption* parsed = PQconninfoParse(url.c_str(), nullptr)) {
    for (auto* o = parsed; o->keyword; ++o) {
      if (std::string_view(o->keyword) == "options" && o->val) given = o->val;
    }
    PQconninfoFree(parsed);
  }
  if (given.empty()) {
    if (const char* env = std::getenv("PGOPTIONS")) given = env;
  }
  if (!given.empty()) out += " " + given;
  return out;
}

}  // namespace

struct Canceller::Target {
  std::mutex mu;
  PGcancel* cancel = nullptr;  // guarded by mu; null once disarmed

  ~Target() {
    if (cancel) PQfreeCancel(cancel);
  }
};

DbResult<void> Canceller::cancel() const {
  std::lock_guard lock(target_->mu);
  if (!target_->cancel) {
    return Err{DbError::make(DbError::Kind::Usage, "the session was closed or handed back")};
  }
  char reason[256] = {};
  if (!PQcancel(target_->cancel, reason, sizeof reason)) {
    return Err{DbError::make(DbError::Kind::Connection, trimmed(reason))};
  }
  return {};
}

Connection::Connection(pg_conn* conn) : conn_(conn), created_at_(Clock::now()) {}

Connection::~Connection() {
  disarm_cancellers();
  if (conn_) PQfinish(conn_);
}

void Connection::on_notice(void* self, const PGresult* r) {
  // A session that the server ends while it is idle (pg_terminate_backend,
  // a shutdown) is told so by a FATAL message, which libpq hands over as a
  // notice. The socket may not have closed yet.
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
    static_cast<Connection*>(self)->server_ending_ = true;
  }
  spdlog::debug("database notice: {}", trimmed(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)));
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& url, std::chrono::seconds connect_timeout,
                                                       const SessionLimits& limits) {
  // Our defaults come first and the URL last, so that settings the URL
  // carries win (libpq keeps the last value of a keyword); expand_dbname lets
  // it be a URL or a key=value string. The limits go into "options", after
  // the URL so as not to be replaced by it, and ahead of the URL's own
  // options (or PGOPTIONS), so that a setting given there still wins.
  std::string timeout = std::to_string(std::max<long long>(2, connect_timeout.count()));
  std::string options = startup_options(url, limits);
  const char* keys[] = {"connect_timeout", "application_name", "dbname", options.empty() ? nullptr : "options", nullptr};
  const char* values[] = {timeout.c_str(), "qel", url.c_str(), options.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  if (!raw) return Err{DbError::make(DbError::Kind::Connection, "out of memory")};
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (PQstatus(raw) != CONNECTION_OK) {
    return Err{DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(raw)))};
  }
  PQsetNoticeReceiver(raw, &Connection::on_notice, conn.get());
  QEL_TRY(conn->set_up());
  conn->touched_ = false;
  return conn;
}

DbResult<void> Connection::set_up() {
  // The names of the schema's own types (and of their arrays) come with the
  // setup, so that the first statements that return them need no lookup of
  // their own. A database not yet migrated has none.
  static const std::string text =
      std::string(kSessionSetup) +
      "; SELECT t.oid, n.nspname || '.' || t.typname FROM pg_type AS t "
      "JOIN pg_namespace AS n ON n.oid = t.typnamespace LEFT JOIN pg_type AS e ON e.oid = t.typelem "
      "WHERE n.nspname = 'qel' AND (t.typtype IN ('e', 'd') OR e.typtype IN ('e', 'd'))";
  ++round_trips_;
  if (!PQsendQuery(conn_, text.c_str())) {
    return Err{DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn_)))};
  }
  std::optional<DbError> first_error;
  while (PGresult* r = PQgetResult(conn_)) {
    auto checked = check(conn_, r);
    if (!checked) {
      if (!first_error) first_error = std::move(checked).error();
      continue;
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> guard(*checked, PQclear);
    if (PQresultStatus(*checked) != PGRES_TUPLES_OK || PQnfields(*checked) != 2) continue;
    for (int i = 0; i < PQntuples(*checked); ++i) {
      const Oid o = static_cast<Oid>(std::strtoul(PQgetvalue(*checked, i, 0), nullptr, 10));
      std::string name = PQgetvalue(*checked, i, 1);
      oid_by_name_[name] = o;
      name_by_oid_[o] = std::move(name);
    }
  }
  if (first_error) return Err{std::move(*first_error)};
  return {};
}

DbResult<void> Connection::prepare_params(const Params& params, std::vector<Oid>& types) {
  types.clear();
  types.reserve(params.size());
  for (const auto& p : params.items()) {
    // Parameters travel as C strings: a NUL would silently cut the value
    // short, and no PostgreSQL text can hold one anyway.
    if (p.text && p.text->find('\0') != std::string::npos) {
      return Err{DbError::make(DbError::Kind::Protocol,
                               fmt::format("parameter ${} contains a NUL character", types.size() + 1))};
    }
    if (p.type != 0 || p.type_name.empty()) {
      types.push_back(p.type);
    } else {
      QEL_TRY_ASSIGN(Oid o, type_oid(p.type_name));
      types.push_back(o);
    }
  }
  return {};
}

DbResult<QueryResult> Connection::query(std::string_view sql, const Params& params) {
  std::vector<Oid> types;
  QEL_TRY(prepare_params(params, types));
  const auto values = param_values(params);
  std::string text(sql);
  touched_ = true;
  ++round_trips_;
  return take_result(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                                  nullptr, nullptr, 0));
}

DbResult<QueryResult> Connection::query_prepared(std::string_view sql, const Params& params) {
  std::vector<Oid> types;
  QEL_TRY(prepare_params(params, types));
  const auto values = param_values(params);
  for (int attempt = 0;; ++attempt) {
    auto known = prepared_.find(sql);
    if (known == prepared_.end()) {
      std::string name = "qel_stmt_" + std::to_string(++statements_made_);
      std::string text(sql);
      ++round_trips_;
      PGresult* r = PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(params.size()), types.data());
      QEL_TRY_ASSIGN(PGresult * ok, check(conn_, r));
      PQclear(ok);
      known = prepared_.emplace(std::move(text), std::move(name)).first;
    }
    ++round_trips_;
    auto result = take_result(PQexecPrepared(conn_, known->second.c_str(), static_cast<int>(params.size()),
                                             values.data(), nullptr, nullptr, 0));
    if (result || !is_stale_statement(result.error())) return result;
    // Forgotten here; the server's copy is dropped now if the session can
    // still run a statement, else by the next reset, which drops every
    // statement that is not ours.
    const std::string name = known->second;
    prepared_.erase(known);
    if (!is_idle()) return result;
    QEL_TRY(run_text("DEALLOCATE " + name));
    // Outside a transaction nothing ran, so running it again is safe.
    if (attempt > 0) return result;
  }
}

// The commands of one batch in flight and the results read back so far.
struct Connection::Pipeline {
  // The commands sent, in order: each statement's execution, preceded by
  // its preparation when the session has not prepared its text yet. A text
  // given twice is prepared once.
  struct Command {
    std::size_t statement;
    std::string prepares;  // the name it prepares, for a preparation
  };
  std::vector<std::string> texts;  // per statement
  std::vector<bool> prepared;      // per statement: through a prepared statement
  std::vector<Command> commands;
  std::vector<PGresult*> results;  // per statement; null until answered
  std::size_t next = 0;            // the command the next result answers
  int nulls = 0;
  bool synced = false;    // the batch was sent whole, its sync included
  bool finished = false;  // everything the batch will get has been read

  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    for (PGresult* r : results) {
      if (r) PQclear(r);
    }
  }
};

std::vector<DbResult<QueryResult>> Connection::query_together(std::span<const Statement> statements) {
  // Type lookups are statements of their own, so they are made before
  // anything is sent; a parameter refused here is reported by running the
  // statements one at a time, which stops at the same statement.
  std::vector<std::vector<Oid>> types(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!prepare_params(*statements[i].params, types[i])) return Executor::query_together(statements);
  }
  for (int attempt = 0;; ++attempt) {
    Pipeline p;
    send_pipeline(statements, types, p);
    ++round_trips_;
    while (p.synced && !p.finished) accept(p, PQgetResult(conn_));
    end_pipeline();
    std::vector<std::string> stale;
    auto out = answers(p, stale);
    // As in query_prepared: a statement whose result columns changed is
    // prepared again. Outside a transaction the failure undid the whole
    // batch, so sending it again is safe.
    if (stale.empty() || attempt > 0 || !is_idle()) return out;
    for (const auto& name : stale) {
      if (!run_text("DEALLOCATE " + name)) return out;
    }
  }
}

void Connection::send_pipeline(std::span<const Statement> statements, const std::vector<std::vector<Oid>>& types,
                               Pipeline& p) {
  p.results.assign(statements.size(), nullptr);
  for (const Statement& s : statements) {
    p.texts.emplace_back(s.sql);
    p.prepared.push_back(s.prepared);
  }
  if (PQenterPipelineMode(conn_) != 1) return;
  std::map<std::string, std::string, std::less<>> preparing;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& s = statements[i];
    const auto values = param_values(*s.params);
    const int n = static_cast<int>(s.params->size());
    const std::string& text = p.texts[i];
    bool sent = false;
    if (s.prepared) {
      std::string name;
      if (auto known = prepared_.find(s.sql); known != prepared_.end()) {
        name = known->second;
      } else if (auto pending = preparing.find(s.sql); pending != preparing.end()) {
        name = pending->second;
      } else {
        name = "qel_stmt_" + std::to_string(++statements_made_);
        if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), n, types[i].data())) break;
        p.commands.push_back({i, name});
        preparing.emplace(text, name);
      }
      sent = PQsendQueryPrepared(conn_, name.c_str(), n, values.data(), nullptr, nullptr, 0) == 1;
    } else {
      touched_ = true;
      sent = PQsendQueryParams(conn_, text.c_str(), n, types[i].data(), values.data(), nullptr, nullptr, 0) == 1;
    }
    if (!sent) break;
    p.commands.push_back({i, {}});
  }
  p.synced = PQpipelineSync(conn_) == 1;
}

void Connection::accept(Pipeline& p, PGresult* r) {
  // Every command answers with one result and then a null; the sync ends
  // the batch. Two nulls in a row mean nothing more will come (the session
  // failed on the way).
  if (!r) {
    p.finished = ++p.nulls >= 2;
    return;
  }
  p.nulls = 0;
  if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
    PQclear(r);
    p.finished = true;
    return;
  }
  if (p.next >= p.commands.size()) {
    PQclear(r);
    return;
  }
  const Pipeline::Command& c = p.commands[p.next++];
  PGresult*& slot = p.results[c.statement];
  if (!c.prepares.empty() && PQresultStatus(r) == PGRES_COMMAND_OK) {
    prepared_.emplace(p.texts[c.statement], c.prepares);
    PQclear(r);
  } else if (slot) {
    // The execution after a failed preparation: the failure is the
    // statement's outcome.
    PQclear(r);
  } else {
    slot = r;
  }
}

void Connection::end_pipeline() {
  if (PQexitPipelineMode(conn_) != 1) stuck_ = true;
}

std::vector<DbResult<QueryResult>> Connection::answers(Pipeline& p, std::vector<std::string>& stale) {
  std::vector<DbResult<QueryResult>> out;
  out.reserve(p.results.size());
  bool failed = false;
  for (std::size_t i = 0; i < p.results.size(); ++i) {
    PGresult* r = std::exchange(p.results[i], nullptr);
    if (!r || PQresultStatus(r) == PGRES_PIPELINE_ABORTED) {
      if (r) PQclear(r);
      out.emplace_back(Err{failed || r ? not_run_after_failure()
                                       : DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn_)))});
      failed = true;
      continue;
    }
    out.push_back(take_result(r));
    if (out.back()) continue;
    failed = true;
    if (!p.prepared[i] || !is_stale_statement(out.back().error())) continue;
    if (auto known = prepared_.find(p.texts[i]); known != prepared_.end()) {
      stale.push_back(known->second);
      prepared_.erase(known);
    }
  }
  return out;
}

std::vector<const char*> Connection::param_values(const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params.items()) values.push_back(p.text ? p.text->c_str() : nullptr);
  return values;
}

DbResult<QueryResult> Connection::take_result(pg_result* r) {
  QEL_TRY_ASSIGN(PGresult * ok, check(conn_, r));
  auto names = resolve_column_types(ok);
  if (!names) {
    PQclear(ok);
    return Err{std::move(names).error()};
  }
  return QueryResult(ok, std::move(names).value());
}

DbResult<std::uint64_t> Connection::execute(std::string_view sql, const Params& params) {
  QEL_TRY_ASSIGN(auto result, query(sql, params));
  return result.affected();
}

DbResult<std::uint64_t> Connection::copy_from(std::string_view sql, const CopyFill& fill) {
  std::string text(sql);
  touched_ = true;
  ++round_trips_;
  PGresult* started = PQexec(conn_, text.c_str());
  if (!started || PQresultStatus(started) != PGRES_COPY_IN) {
    QEL_TRY_ASSIGN(PGresult * other, check(conn_, started));
    PQclear(other);
    return Err{DbError::make(DbError::Kind::Usage, "the statement given to copy_from is not a COPY FROM STDIN")};
  }
  PQclear(started);
  std::optional<DbError> failed;
  std::string chunk;
  for (bool more = true; more;) {
    chunk.clear();
    auto next = fill(chunk);
    if (!next) {
      failed = std::move(next).error();
      break;
    }
    more = *next;
    if (!chunk.empty() && PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size())) != 1) {
      failed = DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn_)));
      break;
    }
  }
  // On failure the server is told to abandon the COPY, which fails the
  // statement and so undoes every row it took.
  if (PQputCopyEnd(conn_, failed ? "the client abandoned the copy" : nullptr) != 1 && !failed) {
    failed = DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn_)));
  }
  // The statement's outcome, then the end of its results.
  std::optional<DbResult<PGresult*>> outcome;
  while (PGresult* r = PQgetResult(conn_)) {
    if (outcome) {
      PQclear(r);
      continue;
    }
    outcome = check(conn_, r);
  }
  if (failed) {
    if (outcome && *outcome) PQclear(**outcome);
    return Err{std::move(*failed)};
  }
  if (!outcome) return Err{DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn_)))};
  QEL_TRY_ASSIGN(PGresult * done, std::move(*outcome));
  const char* rows = PQcmdTuples(done);
  const std::uint64_t copied = (rows && *rows) ? std::strtoull(rows, nullptr, 10) : 0;
  PQclear(done);
  return copied;
}

DbResult<void> Connection::batch(std::string_view sql) {
  auto outcome = run_text(sql);
  // DDL may have replaced types that the cache still names.
  forget_types();
  return outcome;
}

DbResult<void> Connection::run_text(std::string_view sql) {
  std::string text(sql);
  touched_ = true;
  ++round_trips_;
  if (!PQsendQuery(conn_, text.c_str())) {
    return Err{DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn_)))};
  }
  // Drain every result; the first error is the outcome.
  std::optional<DbError> first_error;
  while (PGresult* r = PQgetResult(conn_)) {
    auto status = PQresultStatus(r);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      // COPY has no place in a batch text; end it so the session stays usable.
      PQclear(r);
      if (status == PGRES_COPY_IN) {
        PQputCopyEnd(conn_, "COPY is not supported here");
      } else {
        char* row = nullptr;
        while (PQgetCopyData(conn_, &row, 0) > 0) PQfreemem(row);
      }
      if (!first_error) first_error = DbError::make(DbError::Kind::Protocol, "COPY is not supported in a batch");
      continue;
    }
    auto checked = check(conn_, r);
    if (checked) {
      PQclear(*checked);
    } else if (!first_error) {
      first_error = std::move(checked).error();
    }
  }
  if (first_error) return Err{std::move(*first_error)};
  return {};
}

DbResult<Oid> Connection::type_oid(const std::string& type_name) {
  if (auto it = oid_by_name_.find(type_name); it != oid_by_name_.end()) return it->second;
  const char* values[] = {type_name.c_str()};
  Oid types[] = {oid::kText};
  ++round_trips_;
  PGresult* r = PQexecParams(conn_, "SELECT to_regtype($1)::oid", 1, types, values, nullptr, nullptr, 0);
  QEL_TRY_ASSIGN(PGresult * ok, check(conn_, r));
  std::unique_ptr<PGresult, decltype(&PQclear)> guard(ok, PQclear);
  if (PQntuples(ok) != 1 || PQgetisnull(ok, 0, 0)) {
    return Err{DbError::make(DbError::Kind::Protocol, fmt::format("type {} does not exist", type_name))};
  }
  Oid o = static_cast<Oid>(std::strtoul(PQgetvalue(ok, 0, 0), nullptr, 10));
  oid_by_name_[type_name] = o;
  return o;
}

void Connection::forget_types() {
  oid_by_name_.clear();
  name_by_oid_.clear();
}

DbResult<std::map<Oid, std::string>> Connection::resolve_column_types(pg_result* result) {
  std::map<Oid, std::string> out;
  std::set<Oid> missing;
  for (int i = 0, n = PQnfields(result); i < n; ++i) {
    Oid o = PQftype(result, i);
    if (is_builtin(o)) continue;
    if (auto it = name_by_oid_.find(o); it != name_by_oid_.end()) {
      out[o] = it->second;
    } else {
      missing.insert(o);
    }
  }
  for (Oid o : missing) {
    std::string text = std::to_string(o);
    const char* values[] = {text.c_str()};
    Oid types[] = {26};  // oid
    ++round_trips_;
    PGresult* r = PQexecParams(conn_,
                               "SELECT n.nspname || '.' || t.typname FROM pg_type t "
                               "JOIN pg_namespace n ON n.oid = t.typnamespace WHERE t.oid = $1",
                               1, types, values, nullptr, nullptr, 0);
    QEL_TRY_ASSIGN(PGresult * ok, check(conn_, r));
    std::unique_ptr<PGresult, decltype(&PQclear)> guard(ok, PQclear);
    std::string name = PQntuples(ok) == 1 ? PQgetvalue(ok, 0, 0) : "";
    name_by_oid_[o] = name;
    out[o] = name;
  }
  return out;
}

DbResult<void> Connection::answers_within(std::chrono::milliseconds within) {
  if (is_broken() || !is_idle()) return Err{DbError::make(DbError::Kind::Usage, "session is busy")};
  const auto deadline = std::chrono::steady_clock::now() + within;
  ++round_trips_;
  if (!PQsendQuery(conn_, "SELECT 1")) {
    return Err{DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn_)))};
  }
  const int fd = PQsocket(conn_);
  while (PQisBusy(conn_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stuck_ = true;
      return Err{DbError::make(DbError::Kind::Connection,
                               fmt::format("no answer within {} ms", within.count()))};
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      stuck_ = true;
      return Err{DbError::make(DbError::Kind::Connection, "cannot wait on the session's socket")};
    }
    if (ready > 0 && !PQconsumeInput(conn_)) {
      return Err{DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn_)))};
    }
  }
  DbResult<void> out;
  while (PGresult* r = PQgetResult(conn_)) {
    auto checked = check(conn_, r);
    if (checked) {
      PQclear(*checked);
    } else if (out) {
      out = Err{std::move(checked).error()};
    }
  }
  return out;
}

bool Connection::check_alive() {
  // An idle session has nothing to read unless the server said something
  // on its own: a notice, a parameter change, or its last words before
  // closing. Read all of it; a closed socket turns the status bad.
  const int fd = PQsocket(conn_);
  for (int rounds = 0; rounds < 16 && !is_broken() && fd >= 0; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready == 0 || (ready < 0 && errno != EINTR)) break;
    if (ready > 0 && !PQconsumeInput(conn_)) break;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  return !is_broken() && !server_ending_ && is_idle() && PQisBusy(conn_) == 0;
}

std::vector<Connection::Notification> Connection::take_notifications() {
  std::vector<Notification> out;
  PQconsumeInput(conn_);
  while (PGnotify* n = PQnotifies(conn_)) {
    out.push_back({n->relname, n->extra});
    PQfreemem(n);
  }
  return out;
}

DbResult<void> Connection::begin_reset() {
  // Types are left cached: nothing here changes them.
  static const std::string text = std::string(kSessionDiscard) + std::string(kSessionSetup) + std::string(kListPrepared);
  if (!PQsendQuery(conn_, text.c_str())) {
    return Err{DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn_)))};
  }
  ++round_trips_;
  reset_pending_ = true;
  return {};
}

DbResult<void> Connection::finish_reset() {
  if (!reset_pending_) return {};
  reset_pending_ = false;
  std::optional<DbError> first_error;
  PGresult* listing = nullptr;  // the last result: the prepared statements
  while (PGresult* r = PQgetResult(conn_)) {
    auto checked = check(conn_, r);
    if (!checked) {
      if (!first_error) first_error = std::move(checked).error();
      continue;
    }
    if (listing) PQclear(listing);
    listing = *checked;
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> guard(listing, PQclear);
  if (first_error) {
    prepared_.clear();
    return Err{std::move(*first_error)};
  }
  if (!listing || PQnfields(listing) != 2) {
    prepared_.clear();
    return Err{DbError::make(DbError::Kind::Protocol, "the session reset did not list prepared statements")};
  }
  std::set<std::string, std::less<>> ours_on_server;
  std::vector<std::string> to_drop;
  std::set<std::string_view> ours;
  for (const auto& [text, name] : prepared_) ours.insert(name);
  for (int row = 0, n = PQntuples(listing); row < n; ++row) {
    std::string name = PQgetvalue(listing, row, 0);
    const bool from_sql = std::string_view(PQgetvalue(listing, row, 1)) == "t";
    if (!from_sql && ours.count(name)) {
      ours_on_server.insert(std::move(name));
    } else {
      to_drop.push_back(std::move(name));
    }
  }
  std::erase_if(prepared_, [&](const auto& entry) { return !ours_on_server.count(entry.second); });
  // Rare (a borrower prepared statements of its own): one more round trip.
  if (!to_drop.empty()) {
    std::string text;
    for (const auto& name : to_drop) {
      char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
      if (!quoted) return Err{DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(conn_)))};
      text += "DEALLOCATE ";
      text += quoted;
      text += "; ";
      PQfreemem(quoted);
    }
    QEL_TRY(run_text(text));
  }
  touched_ = false;
  return {};
}

bool Connection::reset_arrived() {
  if (!reset_pending_) return true;
  // libpq keeps its sockets non-blocking, so this only takes what is there.
  if (!PQconsumeInput(conn_)) return true;
  return PQisBusy(conn_) == 0;
}

DbResult<void> Connection::reset() {
  QEL_TRY(begin_reset());
  return finish_reset();
}

Canceller Connection::canceller() {
  if (!cancel_target_) {
    cancel_target_ = std::make_shared<Canceller::Target>();
    cancel_target_->cancel = PQgetCancel(conn_);
  }
  return Canceller(cancel_target_);
}

void Connection::disarm_cancellers() {
  if (!cancel_target_) return;
  {
    std::lock_guard lock(cancel_target_->mu);
    if (cancel_target_->cancel) PQfreeCancel(cancel_target_->cancel);
    cancel_target_->cancel = nullptr;
  }
  cancel_target_.reset();
}

bool Connection::is_broken() const { return stuck_ || PQstatus(conn_) != CONNECTION_OK; }
bool Connection::is_idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }
int Connection::backend_pid() const { return PQbackendPID(conn_); }

}  // namespace qel::db
