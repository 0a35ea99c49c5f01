// Reading a record from a result row by column name, one column per member,
// each decoded as its member's type: records are declared as lists of
// (column, member) pairs instead of a hand-written read per field.
#pragma once

#include <string_view>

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

// The first column that is missing, NULL where its member is not optional,
// or of another SQL type fails the read.
template <class R, class... M>
db::DbResult<R> read_record(const db::Row& row, Column<R, M>... columns) {
  R record;
  db::DbResult<void> status;
  ((status = status.ok() ? detail::read_field(row, columns.name, record.*columns.member) : std::move(status)), ...);
  if (!status) return Err{std::move(status).error()};
  return record;
}

}  // namespace qel::queue_storage
