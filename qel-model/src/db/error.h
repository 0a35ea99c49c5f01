// The error of every database call: a server reply (with its SQLSTATE and the
// names it carries), a connection or pool failure, or a row that could not be
// decoded into the type asked for.
#pragma once

#include <optional>
#include <string>

namespace qel::db {

struct DbError {
  enum class Kind {
    Server,          // the server answered with an error
    Connection,      // could not connect, or the connection broke
    PoolTimeout,     // no connection became free within the acquire timeout
    Protocol,        // an answer of an unexpected shape
    ColumnNotFound,  // a result row has no column of that name
    TypeMismatch,    // the column's SQL type does not fit the requested type
    UnexpectedNull,  // NULL in a column read as not optional
    Decode,          // the value's text could not be decoded
    RowNotFound,     // a query that must return a row returned none
    Usage,           // a call the session's state does not allow (a nested begin, a stale canceller)
  };

  // The conditions that callers act on, whatever the exact SQLSTATE.
  enum class Condition {
    Other,
    UniqueViolation,       // 23505
    SerializationFailure,  // 40001: retry the whole transaction
    Deadlock,              // 40P01: retry the whole transaction
    LockNotAvailable,      // 55P03: NOWAIT or lock_timeout
    QueryCanceled,         // 57014: a cancel request or statement_timeout
    ReadOnlyTransaction,   // 25006: a read-only transaction or a standby
    ConnectionLost,        // no session: could not connect, the connection broke (class 08), or the
                           // server ended it (57P01 to 57P03)
  };

  Kind kind = Kind::Protocol;
  std::string message;
  // Fields of a server reply; empty when the server did not send them.
  std::string sqlstate;
  std::string severity;
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;

  static DbError make(Kind kind, std::string message);

  bool is_server() const { return kind == Kind::Server; }
  Condition condition() const;
  bool is(Condition c) const { return condition() == c; }
  std::optional<std::string> constraint_name() const;

  // One-line human rendering, e.g. `error returned from database: duplicate
  // key value violates unique constraint "x"`.
  std::string display() const;
  // Diagnostic rendering with the kind and every field that is set.
  std::string debug() const;
};

const char* kind_name(DbError::Kind kind);
const char* condition_name(DbError::Condition condition);

}  // namespace qel::db
