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

ModelResult<std::vector<std::string>> names(db::Pool& pool, std::string_view canonical, std::string_view column) {
  return on_engine(
      pool,
      [&](db::Transaction& tx) -> ModelResult<std::vector<std::string>> {
        QEL_TRY_DB_ASSIGN(auto result, tx.query_prepared(canonical, {}));
        return read_names(result);
      },
      [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) -> ModelResult<std::vector<std::string>> {
        QEL_TRY_DB_ASSIGN(auto result,
                          tx.query_prepared(fmt::format("{} SELECT DISTINCT {} FROM current_jobs ORDER BY {}",
                                                           current_jobs_prelude(storage), column, column),
                                               {}));
        return read_names(result);
      });
}

}  // namespace

ModelResult<std::vector<std::string>> distinct_kinds(db::Pool& pool) {
  return names(pool, "SELECT kind FROM qel.job_kind_catalog WHERE ref_count > 0 ORDER BY kind", "kind");
}

ModelResult<std::vector<std::string>> distinct_queues(db::Pool& pool) {
  return names(pool, "SELECT queue FROM qel.job_queue_catalog WHERE ref_count > 0 ORDER BY queue", "queue");
}

}  // namespace qel::admin
