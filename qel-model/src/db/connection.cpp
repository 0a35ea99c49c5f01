#include "db/connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include <set>

namespace qel::db {
namespace {

// Settings every session needs for the text formats the decoders expect.
constexpr const char* kSessionSetup =
    "SET TIME ZONE 'UTC'; SET DateStyle = 'ISO, MDY'; SET IntervalStyle = 'postgres'; "
    "SET bytea_output = 'hex'; SET extra_float_digits = 3; SET client_encoding = 'UTF8'";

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

void route_notice(void*, const PGresult* r) {
  spdlog::debug("database notice: {}", trimmed(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)));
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

}  // namespace

Connection::Connection(pg_conn* conn) : conn_(conn), created_at_(Clock::now()) {}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& url, std::chrono::seconds connect_timeout) {
  // Our defaults come first and the URL last, so that settings the URL
  // carries win (libpq keeps the last value of a keyword); expand_dbname lets
  // it be a URL or a key=value string.
  std::string timeout = std::to_string(std::max<long long>(2, connect_timeout.count()));
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "qel", url.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  if (!raw) return Err{DbError::make(DbError::Kind::Connection, "out of memory")};
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (PQstatus(raw) != CONNECTION_OK) {
    return Err{DbError::make(DbError::Kind::Connection, trimmed(PQerrorMessage(raw)))};
  }
  PQsetNoticeReceiver(raw, route_notice, nullptr);
  QEL_TRY(conn->batch(kSessionSetup));
  return conn;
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
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params.items()) values.push_back(p.text ? p.text->c_str() : nullptr);
  std::string text(sql);
  PGresult* r = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                             nullptr, nullptr, 0);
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

DbResult<void> Connection::batch(std::string_view sql) {
  std::string text(sql);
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
  // DDL may have replaced types that the cache still names.
  forget_types();
  if (first_error) return Err{std::move(*first_error)};
  return {};
}

DbResult<Oid> Connection::type_oid(const std::string& type_name) {
  if (auto it = oid_by_name_.find(type_name); it != oid_by_name_.end()) return it->second;
  const char* values[] = {type_name.c_str()};
  Oid types[] = {oid::kText};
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

bool Connection::is_broken() const { return PQstatus(conn_) != CONNECTION_OK; }
bool Connection::is_idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }
int Connection::backend_pid() const { return PQbackendPID(conn_); }

}  // namespace qel::db
