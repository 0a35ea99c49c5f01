/*
 * Turns rows 0 to count-1 into as few VALUES statements as the parameter limit allows and runs
 * them one after another, stopping at the first that fails.
 */
#include "queue_storage/values_insert.h"

#include <fmt/format.h>

namespace qel::queue_storage {
namespace {

std::string statement_text(std::string_view head, std::string_view tail, std::size_t columns, std::size_t rows) {
  std::string sql;
  // Eight bytes hold the longest placeholder, $65535, with its comma and space.
  sql.reserve(head.size() + tail.size() + rows * columns * 8);
  sql += head;
  sql += "VALUES ";
  // Numbering runs on across rows: two rows of three columns give ($1, $2, $3), ($4, $5, $6).
  std::size_t n = 1;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ", (" : "(";
    for (std::size_t c = 0; c < columns; ++c) {
      if (c) sql += ", ";
      fmt::format_to(std::back_inserter(sql), "${}", n++);
    }
    sql += ')';
  }
  sql += tail;
  return sql;
}

}  // namespace

ModelResult<void> insert_values(db::Executor& db, std::string_view head, std::string_view tail, std::size_t columns,
                                std::size_t count, const std::function<void(db::Params&, std::size_t)>& bind) {
  // With 20 columns this is 3276, so 7000 rows run as 3276, 3276 and 448. The quotient is also the
  // loop's step, so columns must lie between 1 and 65535.
  const std::size_t per_statement = kMaxStatementParams / columns;
  std::string full_text;  // the text of a full statement, built once
  for (std::size_t start = 0; start < count; start += per_statement) {
    const std::size_t rows = std::min(per_statement, count - start);
    if (rows == per_statement && full_text.empty()) full_text = statement_text(head, tail, columns, rows);
    db::Params params;
    for (std::size_t i = start; i < start + rows; ++i) bind(params, i);
    const std::string partial = rows == per_statement ? std::string() : statement_text(head, tail, columns, rows);
    QEL_TRY_DB(db.execute(rows == per_statement ? full_text : partial, params));
  }
  return {};
}

}  // namespace qel::queue_storage
