// ModelError: the error of every operation of the data model. Database
// failures enter through from_database_error (by way of QEL_TRY_DB and
// QEL_TRY_DB_ASSIGN), the one place where a violated uniqueness becomes its
// own variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "db/error.h"
#include "util/result.h"

namespace qel {

// An error of the JSON reader or writer: its own message (the reader's
// account of what it found where, or the decoder's of the member it could
// not take).
struct JsonError {
  std::string message;
};

class ModelError {
 public:
  struct JobNotFound { std::int64_t id; };
  struct CallbackNotFound { std::string callback_id; };
  struct UniqueConflict { std::optional<std::string> constraint; };
  struct SchemaNotMigrated { std::int32_t expected; std::int32_t found; };
  struct UnknownJobKind { std::string kind; };
  struct Validation { std::string text; };
  // An error of the JSON reader or writer, kept whole as its cause.
  struct Serialization { JsonError error; };
  struct Database { db::DbError error; };

  using Variant = std::variant<JobNotFound, CallbackNotFound, UniqueConflict, SchemaNotMigrated, UnknownJobKind,
                               Validation, Serialization, Database>;

  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V>>>
  ModelError(V v) : v_(std::move(v)) {}  // NOLINT: each variant converts implicitly

  // SQLSTATE 23505 becomes UniqueConflict with the reply's constraint name;
  // every other error becomes Database, unchanged.
  static ModelError from_database_error(db::DbError error);

  // The display text ("job not found: 42", "unique conflict", ...).
  std::string message() const;
  // The diagnostic form: JobNotFound { id: 42 }, Validation("text"), ...
  std::string debug() const;
  // The wrapped database error, for the Database variant only.
  const db::DbError* database_error() const;
  // The wrapped JSON error, for the Serialization variant only.
  const JsonError* json_error() const;

  // The wrapped cause: the JSON error of Serialization, the client's error
  // of Database; none for the other variants, which carry no other error.
  using Source = std::variant<std::monostate, const JsonError*, const db::DbError*>;
  Source source() const;

  const Variant& variant() const { return v_; }
  template <class V>
  const V* as() const { return std::get_if<V>(&v_); }

 private:
  Variant v_;
};

template <class T>
using ModelResult = Result<T, ModelError>;

}  // namespace qel

// The one way a database error leaves a model operation: like QEL_TRY and
// QEL_TRY_ASSIGN, with the error passed through
// ModelError::from_database_error.
#define QEL_TRY_DB(expr)                                                                               \
  do {                                                                                                 \
    auto&& qel_try_result_ = (expr);                                                                   \
    if (!qel_try_result_) {                                                                            \
      return ::qel::Err{::qel::ModelError::from_database_error(std::move(qel_try_result_).error())};   \
    }                                                                                                  \
  } while (0)
#define QEL_TRY_DB_ASSIGN(lhs, expr) QEL_TRY_DB_ASSIGN_IMPL(QEL_CONCAT(qel_try_db_, __LINE__), lhs, expr)
#define QEL_TRY_DB_ASSIGN_IMPL(tmp, lhs, expr)                                                \
  auto tmp = (expr);                                                                          \
  if (!tmp) return ::qel::Err{::qel::ModelError::from_database_error(std::move(tmp).error())}; \
  lhs = std::move(tmp).value()
