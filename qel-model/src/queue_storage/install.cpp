// Installing or refreshing a substrate. The installer function does the
// work; around it this side clears away claim tables of shapes older than
// receipts, as the default schema's migration does for qel.
#include <fmt/format.h>

#include <map>

#include "db/transaction.h"
#include "queue_storage/internal/queue_storage.h"
#include "util/log.h"

namespace qel::queue_storage {

ModelResult<void> QueueStorage::prepare_schema(db::Pool& pool) const {
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  const auto started = std::chrono::steady_clock::now();
  // The installer takes the same key, rendered with format's %I: built the
  // same way here, the two agree for every name, a reserved word included.
  QEL_TRY_DB(
      tx.query("SELECT pg_advisory_xact_lock(hashtextextended(format('qel.queue_storage.install:%I', $1::text), 0))",
               db::Params().add(schema())));
  // Another install of the schema holds the lock until it commits.
  log::target("qel_model::queue_storage")
      ->info("Substrate install lock taken schema={} waited_ms={}", schema(), log::elapsed_ms(started));
  if (auto installed = install_substrate(tx); !installed) {
    (void)tx.rollback();
    return installed;
  }
  QEL_TRY_DB(tx.commit());
  return {};
}

ModelResult<void> QueueStorage::drop_schema(db::Executor& db) const {
  QEL_TRY_DB(db.execute("DROP SCHEMA IF EXISTS " + sql_schema_ + " CASCADE"));
  return {};
}

ModelResult<void> QueueStorage::install_substrate(db::Executor& db) const {
  const db::Params schema_param = db::Params().add(schema());
  QEL_TRY_DB(db.execute("CREATE SCHEMA IF NOT EXISTS " + sql_schema_));

  // Nothing reads or writes open_receipt_claims any more: rows left in it
  // are claims that would silently be lost, so they stop the install.
  QEL_TRY_DB_ASSIGN(const bool has_open_claims,
                    db.query_scalar<bool>("SELECT EXISTS (SELECT 1 FROM pg_class AS c JOIN pg_namespace AS n "
                                          "ON n.oid = c.relnamespace WHERE n.nspname = $1 "
                                          "AND c.relname = 'open_receipt_claims')",
                                          schema_param));
  if (has_open_claims) {
    QEL_TRY_DB_ASSIGN(const auto rows, db.query_scalar<std::int64_t>("SELECT count(*)::bigint FROM " +
                                                                     qualified("open_receipt_claims")));
    if (rows > 0) {
      return Err{ModelError::Validation{fmt::format(
          "{}.open_receipt_claims has {} rows but the runtime no longer reads or writes this table. Run the ADR-023 "
          "reverse migration (recreate from lease_claims minus durable closure evidence) to drain it, then re-run "
          "prepare_schema.",
          schema(), rows)}};
    }
    QEL_TRY_DB(db.execute("DROP TABLE IF EXISTS " + qualified("open_receipt_claims") + " CASCADE"));
  }

  // Plain claim tables of the first shape move aside; the installer creates
  // the partitioned ones and their rows are copied back below.
  QEL_TRY_DB_ASSIGN(auto kinds,
                    db.query("SELECT c.relname::text AS relname, c.relkind::text AS relkind "
                             "FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = c.relnamespace "
                             "WHERE n.nspname = $1 AND c.relname IN ('lease_claims', 'lease_claim_closures')",
                             schema_param));
  std::map<std::string, std::string> kind_by_name;
  for (int i = 0; i < kinds.rows(); ++i) {
    const db::Row row = kinds.row(i);
    QEL_TRY_DB_ASSIGN(auto name, row.get<std::string>("relname"));
    QEL_TRY_DB_ASSIGN(kind_by_name[name], row.get<std::string>("relkind"));
  }
  for (const char* name : {"lease_claims", "lease_claim_closures"}) {
    if (kind_by_name[name] == "r") {  // a plain, unpartitioned table
      QEL_TRY_DB(db.execute(fmt::format("ALTER TABLE {} RENAME TO {}_legacy", qualified(name), name)));
    }
  }
  QEL_TRY_DB(db.execute("DROP TABLE IF EXISTS " + qualified("queue_count_snapshots")));

  QEL_TRY_DB(db.query("SELECT qel.install_queue_storage_substrate($1, $2::int, $3::int, $4::int, $5)",
                      db::Params()
                          .add(schema())
                          .add(static_cast<std::int64_t>(config_.queue_slot_count))
                          .add(static_cast<std::int64_t>(config_.lease_slot_count))
                          .add(static_cast<std::int64_t>(config_.claim_slot_count))
                          .add(config_.lease_claim_receipts)));
  QEL_TRY_DB(db.query("SELECT qel.apply_receipt_plane_fillfactor($1)", schema_param));

  QEL_TRY_DB_ASSIGN(auto legacy,
                    db.query("SELECT to_regclass(format('%I.lease_claims_legacy', $1::text)) IS NOT NULL AS claims, "
                             "to_regclass(format('%I.lease_claim_closures_legacy', $1::text)) IS NOT NULL AS closures",
                             schema_param));
  QEL_TRY_DB_ASSIGN(auto legacy_row, legacy.first());
  QEL_TRY_DB_ASSIGN(const bool legacy_claims, legacy_row.get<bool>("claims"));
  QEL_TRY_DB_ASSIGN(const bool legacy_closures, legacy_row.get<bool>("closures"));
  if (!legacy_claims && !legacy_closures) return {};

  // The old rows carry no claim slot; they all go to the current one.
  QEL_TRY_DB_ASSIGN(const auto legacy_slot,
                    db.query_scalar<std::int32_t>("SELECT current_slot FROM " + qualified("claim_ring_state") +
                                                  " WHERE singleton = TRUE"));
  const db::Params slot_param = db::Params().add(legacy_slot);
  if (legacy_claims) {
    const std::string table = qualified("lease_claims_legacy");
    QEL_TRY_DB(
        db.execute("ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS enqueue_shard SMALLINT NOT NULL DEFAULT 0"));
    QEL_TRY_DB(db.execute("ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS deadline_at TIMESTAMPTZ"));
    // A claim closed by its own fence must stay closed: reopened, it would
    // be rescued and its finished attempt run again.
    QEL_TRY_DB(db.execute("ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS closed_at TIMESTAMPTZ"));
    QEL_TRY_DB(db.execute(
        fmt::format(
            "INSERT INTO {} (claim_slot, job_id, run_lease, ready_slot, ready_generation, queue, priority, "
            "attempt, max_attempts, lane_seq, enqueue_shard, claimed_at, materialized_at, deadline_at, closed_at) "
            "SELECT $1, l.job_id, l.run_lease, l.ready_slot, l.ready_generation, l.queue, l.priority, l.attempt, "
            "l.max_attempts, l.lane_seq, l.enqueue_shard, l.claimed_at, l.materialized_at, l.deadline_at, "
            "l.closed_at FROM {} AS l ON CONFLICT (claim_slot, job_id, run_lease) DO NOTHING",
            qualified("lease_claims"), table),
        slot_param));
    QEL_TRY_DB(db.execute("DROP TABLE " + table));
  }
  if (legacy_closures) {
    const std::string table = qualified("lease_claim_closures_legacy");
    QEL_TRY_DB(db.execute(fmt::format("INSERT INTO {} (claim_slot, job_id, run_lease, outcome, closed_at) "
                                      "SELECT $1, l.job_id, l.run_lease, l.outcome, l.closed_at FROM {} AS l "
                                      "ON CONFLICT (claim_slot, job_id, run_lease) DO NOTHING",
                                      qualified("lease_claim_closures"), table),
                          slot_param));
    QEL_TRY_DB(db.execute("DROP TABLE " + table));
  }
  return {};
}

}  // namespace qel::queue_storage
