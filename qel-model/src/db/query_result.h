// The rows of one statement, and typed reads of their columns by name. Every
// read checks the column's SQL type against the requested C++ type and NULL
// against optionality, so a query that drifts from its reader fails loudly
// instead of producing a wrong value.
//
// A QueryResult is a cheap handle: copies, and every Row taken from it,
// share one immutable result that lives as long as the last of them, so a
// row may outlive the QueryResult it came from (`conn.query(sql)->first()`).
// Column names are resolved once per result. Handles may be read from
// several threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "db/types.h"

struct pg_result;

namespace qel::db {

template <class T>
using DbResult = Result<T, DbError>;

class Row;

class QueryResult {
 public:
  // Takes ownership of `result`. `type_names` maps the OIDs of non-built-in
  // column types to their schema-qualified names ("qel.job_state"), resolved
  // by the connection.
  QueryResult(pg_result* result, std::map<Oid, std::string> type_names);

  int rows() const;
  int columns() const;
  bool empty() const { return rows() == 0; }
  // Rows affected by an INSERT, UPDATE, DELETE, ... (0 when not applicable).
  std::uint64_t affected() const;
  // The command tag ("INSERT 0 1", "COMMIT", "ROLLBACK", ...).
  std::string command_tag() const;

  Row row(int index) const;
  // The first row, or RowNotFound.
  DbResult<Row> first() const;

  // The column of that exact name (case-sensitive; the first of equal names).
  std::optional<int> column_index(std::string_view name) const;
  std::string column_name(int index) const;
  Oid column_type(int index) const;
  // The qualified name of a column's type when it is not built in.
  std::string column_type_name(int index) const;

  bool is_null(int row, int column) const;
  std::string_view text(int row, int column) const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

namespace detail {
template <class T>
struct Reader;
}

class Row {
 public:
  Row(QueryResult result, int index) : result_(std::move(result)), index_(index) {}

  // T is a scalar of PgType, std::optional of one, or std::vector of one (or
  // of optionals). The column is found by name.
  template <class T>
  DbResult<T> get(std::string_view column) const {
    auto idx = result_.column_index(column);
    if (!idx) return Err{DbError::make(DbError::Kind::ColumnNotFound, std::string(column))};
    return get<T>(*idx);
  }
  template <class T>
  DbResult<T> get(int column) const {
    return detail::Reader<T>::read(*this, column);
  }

  // The text of a column whose type is the named type `type_name` (an enum
  // such as "qel.job_state"); NULL gives std::nullopt.
  DbResult<std::optional<std::string>> get_named(std::string_view column, std::string_view type_name) const;
  DbResult<std::optional<std::string>> get_named(int column, std::string_view type_name) const;

  const QueryResult& result() const { return result_; }
  int index() const { return index_; }

  // Building blocks of the readers.
  DbError type_mismatch(int column, const char* expected_type) const;
  DbError unexpected_null(int column) const;
  DbError decode_error(int column, const std::string& reason) const;

 private:
  QueryResult result_;  // keeps the rows alive
  int index_;
};

namespace detail {

template <class T>
struct Reader {
  static DbResult<T> read(const Row& row, int column) {
    const auto& r = row.result();
    if (!PgType<T>::accepts(r.column_type(column))) return Err{row.type_mismatch(column, PgType<T>::name())};
    if (r.is_null(row.index(), column)) return Err{row.unexpected_null(column)};
    auto v = PgType<T>::decode(r.text(row.index(), column));
    if (!v) return Err{row.decode_error(column, v.error())};
    return std::move(v).value();
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static DbResult<std::optional<T>> read(const Row& row, int column) {
    const auto& r = row.result();
    if (!PgType<T>::accepts(r.column_type(column))) return Err{row.type_mismatch(column, PgType<T>::name())};
    if (r.is_null(row.index(), column)) return std::optional<T>{};
    auto v = PgType<T>::decode(r.text(row.index(), column));
    if (!v) return Err{row.decode_error(column, v.error())};
    return std::optional<T>(std::move(v).value());
  }
};

template <class T>
DbResult<std::vector<std::optional<T>>> read_array(const Row& row, int column) {
  const auto& r = row.result();
  if (!accepts_array<T>(r.column_type(column))) {
    return Err{row.type_mismatch(column, (std::string(PgType<T>::name()) + "[]").c_str())};
  }
  auto elements = decode_array_literal(r.text(row.index(), column));
  if (!elements) return Err{row.decode_error(column, elements.error())};
  std::vector<std::optional<T>> out;
  out.reserve(elements->size());
  for (auto& e : *elements) {
    if (!e) {
      out.emplace_back();
      continue;
    }
    auto v = PgType<T>::decode(*e);
    if (!v) return Err{row.decode_error(column, v.error())};
    out.emplace_back(std::move(v).value());
  }
  return out;
}

template <class T>
  requires PgScalar<T>
struct Reader<std::vector<std::optional<T>>> {
  static DbResult<std::vector<std::optional<T>>> read(const Row& row, int column) {
    if (row.result().is_null(row.index(), column)) return Err{row.unexpected_null(column)};
    return read_array<T>(row, column);
  }
};

template <class T>
  requires(PgScalar<T> && !PgScalar<std::vector<T>>)
struct Reader<std::vector<T>> {
  static DbResult<std::vector<T>> read(const Row& row, int column) {
    if (row.result().is_null(row.index(), column)) return Err{row.unexpected_null(column)};
    auto elements = read_array<T>(row, column);
    if (!elements) return Err{std::move(elements).error()};
    std::vector<T> out;
    out.reserve(elements->size());
    for (auto& e : *elements) {
      if (!e) return Err{row.unexpected_null(column)};
      out.push_back(std::move(*e));
    }
    return out;
  }
};

template <class T>
  requires(PgScalar<T> && !PgScalar<std::vector<T>>)
struct Reader<std::optional<std::vector<T>>> {
  static DbResult<std::optional<std::vector<T>>> read(const Row& row, int column) {
    if (row.result().is_null(row.index(), column)) {
      if (!accepts_array<T>(row.result().column_type(column)))
        return Err{row.type_mismatch(column, (std::string(PgType<T>::name()) + "[]").c_str())};
      return std::optional<std::vector<T>>{};
    }
    auto v = Reader<std::vector<T>>::read(row, column);
    if (!v) return Err{std::move(v).error()};
    return std::optional<std::vector<T>>(std::move(v).value());
  }
};

}  // namespace detail
}  // namespace qel::db
