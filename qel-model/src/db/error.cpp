/*
 * Classifies database errors for callers and renders them as text. condition() reduces an error to
 * the few cases code may branch on, working from its kind first and its SQLSTATE second. display()
 * gives one sentence led by a phrase for the kind, while debug() writes out the kind, the message
 * and whichever server-reported fields are filled in. All of them only read the error's own
 * fields, so what they return depends on what was stored when the error was built.
 */
#include "db/error.h"

#include <fmt/format.h>

#include <string_view>

#include "util/debug_string.h"

namespace qel::db {

const char* kind_name(DbError::Kind kind) {
  switch (kind) {
    case DbError::Kind::Server: return "Server";
    case DbError::Kind::Connection: return "Connection";
    case DbError::Kind::PoolTimeout: return "PoolTimeout";
    case DbError::Kind::Protocol: return "Protocol";
    case DbError::Kind::ColumnNotFound: return "ColumnNotFound";
    case DbError::Kind::TypeMismatch: return "TypeMismatch";
    case DbError::Kind::UnexpectedNull: return "UnexpectedNull";
    case DbError::Kind::Decode: return "Decode";
    case DbError::Kind::RowNotFound: return "RowNotFound";
    case DbError::Kind::Usage: return "Usage";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new kind lacks a name here.
  return "Unknown";
}

const char* condition_name(DbError::Condition condition) {
  switch (condition) {
    case DbError::Condition::Other: return "Other";
    case DbError::Condition::UniqueViolation: return "UniqueViolation";
    case DbError::Condition::SerializationFailure: return "SerializationFailure";
    case DbError::Condition::Deadlock: return "Deadlock";
    case DbError::Condition::LockNotAvailable: return "LockNotAvailable";
    case DbError::Condition::QueryCanceled: return "QueryCanceled";
    case DbError::Condition::ReadOnlyTransaction: return "ReadOnlyTransaction";
    case DbError::Condition::ConnectionLost: return "ConnectionLost";
  }
  return "Unknown";
}

DbError::Condition DbError::condition() const {
  // A failed connection counts as lost without looking at the SQLSTATE; the other non-server kinds
  // never reach the code comparisons.
  if (kind == Kind::Connection) return Condition::ConnectionLost;
  if (kind != Kind::Server) return Condition::Other;
  const std::string_view code = sqlstate;
  if (code == "23505") return Condition::UniqueViolation;
  if (code == "40001") return Condition::SerializationFailure;
  if (code == "40P01") return Condition::Deadlock;
  if (code == "55P03") return Condition::LockNotAvailable;
  if (code == "57014") return Condition::QueryCanceled;
  if (code == "25006") return Condition::ReadOnlyTransaction;
  // Class 08 matches by prefix, so 08006 is a lost connection. Class 57 must be matched code by
  // code, since 57014 above is a cancelled statement whose session lives on.
  if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03") {
    return Condition::ConnectionLost;
  }
  return Condition::Other;
}

// Sets only kind and message. A Server error built this way needs its sqlstate filled in
// afterwards for condition() to tell it apart.
DbError DbError::make(Kind kind, std::string message) {
  DbError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// An empty name means that no constraint was given, and becomes nullopt.
std::optional<std::string> DbError::constraint_name() const {
  if (constraint.empty()) return std::nullopt;
  return constraint;
}

std::string DbError::display() const {
  switch (kind) {
    case Kind::Server: return "error returned from database: " + message;
    case Kind::Connection: return "error communicating with database: " + message;
    // The message is dropped here and for RowNotFound; debug() still shows it.
    case Kind::PoolTimeout: return "pool timed out while waiting for an open connection";
    case Kind::ColumnNotFound: return "no column found for name: " + message;
    case Kind::TypeMismatch:
    case Kind::UnexpectedNull:
    // These three kinds read the same, and the message has to start with the column for the
    // sentence to make sense.
    case Kind::Decode: return "error occurred while decoding column " + message;
    case Kind::RowNotFound: return "no rows returned by a query that expected to return at least one row";
    case Kind::Protocol: return "encountered unexpected or invalid data: " + message;
    case Kind::Usage: return "invalid use of a database session: " + message;
  }
  return message;
}

std::string DbError::debug() const {
  std::string out = fmt::format("DbError {{ kind: {}, message: {}", kind_name(kind), debug_quote(message));
  auto field = [&](const char* name, const std::string& value) {
    // Empty fields are left out, so an error with only a kind and message prints just those two.
    if (!value.empty()) out += fmt::format(", {}: {}", name, debug_quote(value));
  };
  field("code", sqlstate);
  field("severity", severity);
  field("detail", detail);
  field("hint", hint);
  field("schema", schema);
  field("table", table);
  field("column", column);
  field("constraint", constraint);
  out += " }";
  return out;
}

}  // namespace qel::db
