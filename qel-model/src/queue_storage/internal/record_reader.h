// Reading a record from a result row by column name, one column per member,
// each decoded as its member's type: records are declared as lists of
// (column, member) pairs instead of a hand-written read per field.
#pragma once

#include <string_view>
#include <vector>

#include "db/query_result.h"
#include "job/job_row.h"

namespace qel::queue_storage {

template <class R, class M>
struct Column {
  std::string_view name;
  M R::*member;
};

template <class R, class M>
constexpr Column<R, M> column(std::string_view name, M R::*member) {
  return {name, member};
}

namespace detail {

template <class T>
db::DbResult<void> read_field(const db::Row& row, std::string_view name, T& out) {
  QEL_TRY_ASSIGN(out, row.get<T>(name));
  return {};
}

// A job state is a qel.job_state column, read by the shared state reader
// (records name that column "state").
inline db::DbResult<void> read_field(const db::Row& row, std::string_view, JobState& out) {
  QEL_TRY_ASSIGN(out, read_state_column(row));
  return {};
}

}  // namespace detail

// Reads the columns into `record`, whose type is each column's record or
// derives from it. The first column that is missing, NULL where its member
// is not optional, or of another SQL type fails the read.
template <class Record, class... R, class... M>
db::DbResult<void> read_columns(const db::Row& row, Record& record, Column<R, M>... columns) {
  db::DbResult<void> status;
  ((status = status.ok() ? detail::read_field(row, columns.name, record.*columns.member) : std::move(status)), ...);
  return status;
}

// A record of type Record read from the columns.
template <class Record, class... R, class... M>
db::DbResult<Record> read_record(const db::Row& row, Column<R, M>... columns) {
  Record record;
  auto status = read_columns(row, record, columns...);
  if (!status) return Err{std::move(status).error()};
  return record;
}

// Every row of the result, read by Record::from_row.
template <class Record>
db::DbResult<std::vector<Record>> read_rows(const db::QueryResult& result) {
  std::vector<Record> records;
  records.reserve(static_cast<std::size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_ASSIGN(auto record, Record::from_row(result.row(i)));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace qel::queue_storage
