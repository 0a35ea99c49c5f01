/*
 * Lists the kind or queue names that have jobs. Both public functions differ only in the catalog
 * and column they pass to names, which gives on_engine three readers: for the canonical engine,
 * for queue storage, and for queue storage with canonical jobs remaining. Whichever runs builds
 * its SQL, and read_names unpacks the single column.
 */
#include "admin/stats_reads.h"

#include <fmt/format.h>

#include "admin/internal/current_jobs.h"
#include "routing/routing.h"

namespace qel::admin {

using routing::on_engine;
namespace {

ModelResult<std::vector<std::string>> read_names(const db::QueryResult& result) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto name, result.row(i).get<std::string>(0));
    out.push_back(std::move(name));
  }
  return out;
}

// `catalog` is the canonical engine's table of names with their reference
// counts; `column` is "kind" or "queue". Never outside text.
ModelResult<std::vector<std::string>> names(db::Pool& pool, std::string_view catalog, std::string_view column) {
  auto read = [](db::Transaction& tx, const std::string& sql) -> ModelResult<std::vector<std::string>> {
    QEL_TRY_DB_ASSIGN(auto result, tx.query_prepared(sql, {}));
    return read_names(result);
  };
  // The ref_count test drops catalog rows whose name no job uses any more.
  const std::string canonical = fmt::format("SELECT {0} FROM {1} WHERE ref_count > 0", column, catalog);
  return on_engine(
      pool, [&](db::Transaction& tx) { return read(tx, fmt::format("{} ORDER BY {}", canonical, column)); },
      [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) {
        return read(tx, fmt::format("{} SELECT DISTINCT {} FROM current_jobs ORDER BY {}",
                                    current_jobs_prelude(storage), column, column));
      },
      // The canonical remainder's names, from its cache, and the substrate's.
      [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) {
        // UNION rather than UNION ALL removes names that both sides hold: a and b from the catalog
        // with b and c from current_jobs give a, b, c. The prelude must lead the text, since the
        // rest refers to current_jobs.
        return read(tx, fmt::format("{} {} UNION SELECT {} FROM current_jobs ORDER BY 1",
                                    current_jobs_prelude(storage), canonical, column));
      });
}

}  // namespace

ModelResult<std::vector<std::string>> distinct_kinds(db::Pool& pool) {
  return names(pool, "qel.job_kind_catalog", "kind");
}

ModelResult<std::vector<std::string>> distinct_queues(db::Pool& pool) {
  return names(pool, "qel.job_queue_catalog", "queue");
}

}  // namespace qel::admin
