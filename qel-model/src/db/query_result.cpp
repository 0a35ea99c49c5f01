#include "db/query_result.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdlib>

namespace qel::db {

QueryResult::QueryResult(pg_result* result, std::map<Oid, std::string> type_names)
    : result_(result, PQclear), type_names_(std::move(type_names)) {}

int QueryResult::rows() const { return PQntuples(result_.get()); }
int QueryResult::columns() const { return PQnfields(result_.get()); }

std::uint64_t QueryResult::affected() const {
  const char* n = PQcmdTuples(result_.get());
  return (n && *n) ? std::strtoull(n, nullptr, 10) : 0;
}

std::string QueryResult::command_tag() const { return PQcmdStatus(result_.get()); }

Row QueryResult::row(int index) const { return Row(this, index); }

DbResult<Row> QueryResult::first() const {
  if (rows() == 0) return Err{DbError::make(DbError::Kind::RowNotFound, "no rows")};
  return Row(this, 0);
}

std::optional<int> QueryResult::column_index(std::string_view name) const {
  // PQfnumber folds unquoted names to lower case; compare exactly instead.
  for (int i = 0, n = columns(); i < n; ++i) {
    if (name == PQfname(result_.get(), i)) return i;
  }
  return std::nullopt;
}

std::string QueryResult::column_name(int index) const { return PQfname(result_.get(), index); }
Oid QueryResult::column_type(int index) const { return PQftype(result_.get(), index); }

std::string QueryResult::column_type_name(int index) const {
  auto it = type_names_.find(column_type(index));
  return it == type_names_.end() ? std::string() : it->second;
}

bool QueryResult::is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }

std::string_view QueryResult::text(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column), static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}

DbResult<std::optional<std::string>> Row::get_named(std::string_view column, std::string_view type_name) const {
  auto idx = result_->column_index(column);
  if (!idx) return Err{DbError::make(DbError::Kind::ColumnNotFound, std::string(column))};
  return get_named(*idx, type_name);
}

DbResult<std::optional<std::string>> Row::get_named(int column, std::string_view type_name) const {
  if (result_->column_type_name(column) != type_name) {
    return Err{type_mismatch(column, std::string(type_name).c_str())};
  }
  if (result_->is_null(index_, column)) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(result_->text(index_, column)));
}

namespace {
std::string describe_type(const QueryResult& r, int column) {
  auto name = r.column_type_name(column);
  return name.empty() ? fmt::format("oid {}", r.column_type(column)) : name;
}
}  // namespace

DbError Row::type_mismatch(int column, const char* expected_type) const {
  return DbError::make(DbError::Kind::TypeMismatch,
                       fmt::format("\"{}\": mismatched types; expected {}, found {}", result_->column_name(column),
                                   expected_type, describe_type(*result_, column)));
}

DbError Row::unexpected_null(int column) const {
  return DbError::make(DbError::Kind::UnexpectedNull,
                       fmt::format("\"{}\": unexpected null; try decoding as an optional", result_->column_name(column)));
}

DbError Row::decode_error(int column, const std::string& reason) const {
  return DbError::make(DbError::Kind::Decode, fmt::format("\"{}\": {}", result_->column_name(column), reason));
}

}  // namespace qel::db
