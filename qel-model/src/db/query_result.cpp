/*
 * Wraps a libpq result in a shared, reference-counted block and reads cells, column facts and row
 * counts out of it. Building the block indexes the column names once; lookups by name then go
 * through that index, helped by a guess at the next column. A Row holds a handle and an index, so
 * its reads come back to the accessors here, and the error builders at the end name the column in
 * their messages.
 */
#include "db/query_result.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::db {

// Immutable once built, so every handle may read it without a lock.
struct QueryResult::Shared {
  std::unique_ptr<PGresult, decltype(&PQclear)> result;
  std::map<Oid, std::string> type_names;
  // Column names (owned by `result`) to their first position. PQfnumber
  // would fold unquoted names to lower case and scan; this is exact and
  // built once.
  std::unordered_map<std::string_view, int> columns;
  // The same names in column order, each marked when it is the first of
  // its name: readers ask for the columns in their select order, row after
  // row, so the column after the last one found is tried before the map.
  std::vector<std::pair<std::string_view, bool>> by_position;
  // Only a hint, shared by all handles and changed through const access. Relaxed order is enough
  // because find checks the guessed column's name before using it: a value left by another thread
  // costs a map lookup, not a wrong column.
  mutable std::atomic<int> next_guess{0};

  Shared(PGresult* r, std::map<Oid, std::string> names) : result(r, PQclear), type_names(std::move(names)) {
    const int n = PQnfields(r);
    columns.reserve(static_cast<size_t>(n));
    by_position.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const std::string_view name = PQfname(r, i);
      // emplace keeps an existing entry and returns false for a repeat. Columns a, b, a get the
      // marks true, true, false, and "a" stays mapped to 0.
      by_position.emplace_back(name, columns.emplace(name, i).second);
    }
  }

  std::optional<int> find(std::string_view name) const {
    const int n = static_cast<int>(by_position.size());
    const int guess = next_guess.load(std::memory_order_relaxed);
    int found;
    // The mark matters for repeated names. With a, b, a, a read of "b" leaves the guess at 2,
    // which is also called "a"; being unmarked it falls through to the map, which answers 0
    // whatever was read before.
    if (guess < n && by_position[guess].second && by_position[guess].first == name) {
      found = guess;
    } else {
      auto it = columns.find(name);
      if (it == columns.end()) return std::nullopt;
      found = it->second;
    }
    // Wraps after the last column, so that the next row's first read hits: of three columns,
    // finding 2 stores 0.
    next_guess.store(found + 1 == n ? 0 : found + 1, std::memory_order_relaxed);
    return found;
  }
};

QueryResult::QueryResult(pg_result* result, std::map<Oid, std::string> type_names)
    : shared_(std::make_shared<const Shared>(result, std::move(type_names))) {}

int QueryResult::rows() const { return PQntuples(shared_->result.get()); }
int QueryResult::columns() const { return PQnfields(shared_->result.get()); }

std::uint64_t QueryResult::affected() const {
  const char* n = PQcmdTuples(shared_->result.get());
  // libpq gives the count as text, and an empty string for commands that have none.
  return (n && *n) ? std::strtoull(n, nullptr, 10) : 0;
}

std::string QueryResult::command_tag() const { return PQcmdStatus(shared_->result.get()); }

// The index is not checked here; the caller keeps it below rows().
Row QueryResult::row(int index) const { return Row(*this, index); }

DbResult<Row> QueryResult::first() const {
  if (rows() == 0) return Err{DbError::make(DbError::Kind::RowNotFound, "no rows")};
  return Row(*this, 0);
}

std::optional<int> QueryResult::column_index(std::string_view name) const { return shared_->find(name); }

std::string QueryResult::column_name(int index) const { return PQfname(shared_->result.get(), index); }
Oid QueryResult::column_type(int index) const { return PQftype(shared_->result.get(), index); }

std::string QueryResult::column_type_name(int index) const {
  auto it = shared_->type_names.find(column_type(index));
  return it == shared_->type_names.end() ? std::string() : it->second;
}

bool QueryResult::is_null(int row, int column) const {
  return PQgetisnull(shared_->result.get(), row, column) != 0;
}

std::string_view QueryResult::text(int row, int column) const {
  const PGresult* r = shared_->result.get();
  // The view points into the shared result and is valid only while some handle keeps that alive. A
  // NULL reads as empty text, so is_null must be asked to tell the two apart.
  return {PQgetvalue(r, row, column), static_cast<size_t>(PQgetlength(r, row, column))};
}

DbResult<std::optional<std::string>> Row::get_named(std::string_view column, std::string_view type_name) const {
  auto idx = result_.column_index(column);
  if (!idx) return Err{DbError::make(DbError::Kind::ColumnNotFound, std::string(column))};
  return get_named(*idx, type_name);
}

DbResult<std::optional<std::string>> Row::get_named(int column, std::string_view type_name) const {
  // Checked before NULL, so a query with the wrong column type fails even on rows where the value
  // is missing.
  if (result_.column_type_name(column) != type_name) {
    return Err{type_mismatch(column, std::string(type_name).c_str())};
  }
  if (result_.is_null(index_, column)) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(result_.text(index_, column)));
}

namespace {
std::string describe_type(const QueryResult& r, int column) {
  // Only types that are not built in have a name here, so an int4 column is described as "oid 23".
  auto name = r.column_type_name(column);
  return name.empty() ? fmt::format("oid {}", r.column_type(column)) : name;
}
}  // namespace

DbError Row::type_mismatch(int column, const char* expected_type) const {
  return DbError::make(DbError::Kind::TypeMismatch,
                       fmt::format("\"{}\": mismatched types; expected {}, found {}", result_.column_name(column),
                                   expected_type, describe_type(result_, column)));
}

DbError Row::unexpected_null(int column) const {
  return DbError::make(DbError::Kind::UnexpectedNull,
                       fmt::format("\"{}\": unexpected null; try decoding as an optional", result_.column_name(column)));
}

DbError Row::decode_error(int column, const std::string& reason) const {
  return DbError::make(DbError::Kind::Decode, fmt::format("\"{}\": {}", result_.column_name(column), reason));
}

}  // namespace qel::db
