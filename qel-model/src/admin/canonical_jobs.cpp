/*
 * Builds the SQL text that reads or changes the canonical job tables, and looks up which ids those
 * tables hold. The builders run nothing: the caller executes the text and binds the parameters its
 * condition and values name. Both are pasted in unescaped, so data belongs in bound parameters.
 */
#include "admin/canonical_jobs.h"

#include <fmt/format.h>

namespace qel::admin {
namespace {

// The leading space lets the clause directly follow a table name, and an empty condition leaves no
// stray WHERE.
std::string where_clause(std::string_view where) {
  return where.empty() ? std::string() : fmt::format(" WHERE {}", where);
}

}  // namespace

std::string canonical_jobs(std::string_view where) {
  return fmt::format(
      "(SELECT {0} FROM qel.jobs_hot{1} UNION ALL SELECT {0} FROM qel.scheduled_jobs{1}) AS jobs", kJobColumns,
      where_clause(where));
}

std::string change_canonical_jobs(std::string_view where, std::span<const ColumnValue> values,
                                  CanonicalTables tables) {
  // The columns of the new row: the value given, or the old row's.
  std::string selected;
  // Walks kJobColumns in order, because the INSERT matches its SELECT by position. With
  // kCancelValues, `kind` becomes j.kind while `state` becomes 'cancelled'.
  std::string_view rest = kJobColumns;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view column = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (column.starts_with(' ')) column.remove_prefix(1);
    std::string value = fmt::format("j.{}", column);
    for (const auto& v : values) {
      if (v.column == column) value = std::string(v.value);
    }
    selected += fmt::format("{}{}", selected.empty() ? "" : ", ", value);
  }
  // A job is in one of the tables; each deletes only its own row, and the
  // insert reads both deletions' rows, so the job is written once.
  const std::string condition = where_clause(where);
  if (tables == CanonicalTables::Hot) {
    return fmt::format(
        "WITH j AS (DELETE FROM qel.jobs_hot{0} RETURNING {1})\n"
        "INSERT INTO qel.jobs_hot ({1}) SELECT {2} FROM j\nRETURNING {1}",
        condition, kJobColumns, selected);
  }
  // The condition appears in both deletions, and its $1 is the same bound parameter in each.
  return fmt::format(
      "WITH hot AS (DELETE FROM qel.jobs_hot{0} RETURNING {1}),\n"
      "scheduled AS (DELETE FROM qel.scheduled_jobs{0} RETURNING {1})\n"
      "INSERT INTO qel.jobs_hot ({1}) SELECT {2} FROM (SELECT * FROM hot UNION ALL SELECT * FROM scheduled) AS j\n"
      "RETURNING {1}",
      condition, kJobColumns, selected);
}

ModelResult<std::set<std::int64_t>> canonical_ids(db::Executor& db, const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> held;
  if (ids.empty()) return held;
  QEL_TRY_DB_ASSIGN(auto result,
                    db.query("SELECT id FROM qel.jobs_hot WHERE id = ANY($1) UNION ALL "
                             "SELECT id FROM qel.scheduled_jobs WHERE id = ANY($1)",
                             db::Params().add(ids)));
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto id, result.row(i).get<std::int64_t>(0));
    held.insert(id);
  }
  return held;
}

}  // namespace qel::admin
