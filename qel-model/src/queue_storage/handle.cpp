#include <fmt/format.h>

#include <map>
#include <mutex>

#include "queue_storage/internal/queue_storage.h"

namespace qel::queue_storage {
namespace {

bool is_safe_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!(name[0] == '_' || lower(name[0]))) return false;
  for (char c : name.substr(1)) {
    if (!(c == '_' || lower(c) || digit(c))) return false;
  }
  return true;
}

// The one place where a schema name becomes SQL text, reached only through
// QueueStorage::create's checks. Quoting makes a valid name that happens to
// be a reserved word (user) work; for every other valid name it changes
// nothing, since the name has no upper-case letter or quote.
std::string quote_checked_schema(std::string_view checked) { return "\"" + std::string(checked) + "\""; }

}  // namespace

QueueStorage::QueueStorage(QueueStorageConfig config, std::string sql_schema)
    : config_(std::move(config)), sql_schema_(std::move(sql_schema)), caches_(std::make_unique<Caches>()) {
  // Routing builds a handle for every operation, and rendering and
  // formatting these statements costs more than a short operation itself:
  // they are made once per schema name, for the life of the process. The
  // names are those of the substrates the process meets, a handful.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Statements>, std::less<>> rendered;
  {
    std::lock_guard lock(mu);
    if (auto it = rendered.find(config_.schema); it != rendered.end()) {
      sql_ = it->second;
      return;
    }
  }
  // Rendered outside the lock; when two threads render one schema at once,
  // both texts are the same and the first kept serves everyone.
  auto made = std::make_shared<Statements>();
  made->current_attempt = render_current_attempt_rule(sql_schema_);
  made->find_job = find_job_statement(made->current_attempt, false);
  made->find_jobs = find_job_statement(made->current_attempt, true);
  made->open_receipts = open_receipts_statement(made->current_attempt);
  made->waiting_rows = waiting_rows_statement(made->current_attempt);
  made->queue_waiting_candidates = queue_waiting_candidates_statement();
  made->tombstone_waiting_receipts = tombstone_waiting_statement(made->current_attempt, true);
  made->tombstone_waiting_direct = tombstone_waiting_statement(made->current_attempt, false);
  std::lock_guard lock(mu);
  sql_ = rendered.try_emplace(config_.schema, std::move(made)).first->second;
}

const CurrentAttemptRule& QueueStorage::current_attempt() const { return sql_->current_attempt; }

db::Statement QueueStorage::find_job_read(const db::Params& params) const { return {sql_->find_job, &params}; }

ModelResult<QueueStorage> QueueStorage::create(QueueStorageConfig config) {
  auto invalid = [](std::string text) { return Err{ModelError::Validation{std::move(text)}}; };
  if (config.queue_slot_count < 4) return invalid("queue storage requires at least 4 queue slots");
  if (config.lease_slot_count < 2) return invalid("queue storage requires at least 2 lease slots");
  if (config.claim_slot_count < 2) return invalid("queue storage requires at least 2 claim slots");
  if (config.queue_stripe_count < 1) return invalid("queue storage requires at least 1 queue stripe");
  if (config.schema == "qel" && (config.queue_slot_count != 16 || config.lease_slot_count != 8 ||
                                 config.claim_slot_count != 8 || !config.lease_claim_receipts)) {
    return invalid(
        "the default `qel` queue-storage schema must use the default slot counts and lease_claim_receipts=true");
  }
  if (!is_safe_identifier(config.schema)) return invalid("invalid SQL identifier: " + config.schema);
  std::string sql_schema = quote_checked_schema(config.schema);
  return QueueStorage(std::move(config), std::move(sql_schema));
}

ModelResult<QueueStorage> QueueStorage::for_schema(std::string schema) {
  QueueStorageConfig config;
  config.schema = std::move(schema);
  return create(std::move(config));
}

std::string QueueStorage::qualified(std::string_view table) const { return sql_schema_ + "." + std::string(table); }

std::string QueueStorage::claim_closed_predicate(std::string_view alias, std::string_view closures,
                                                 std::string_view done) const {
  auto same_attempt = [&](std::string_view other) {
    return fmt::format("{0}.job_id = {1}.job_id AND {0}.run_lease = {1}.run_lease", other, alias);
  };
  return fmt::format(
      "({0}.closed_at IS NOT NULL"
      " OR EXISTS (SELECT 1 FROM {1} AS closures WHERE closures.claim_slot = {0}.claim_slot AND {2})"
      " OR EXISTS (SELECT 1 FROM {3} AS closure_batches WHERE closure_batches.receipt_ranges @> {0}.receipt_id)"
      " OR EXISTS (SELECT 1 FROM {4} AS done WHERE {5})"
      " OR EXISTS (SELECT 1 FROM {6} AS deferred WHERE {7})"
      " OR EXISTS (SELECT 1 FROM {8} AS dlq WHERE {9}))",
      alias, closures.empty() ? qualified("lease_claim_closures") : std::string(closures), same_attempt("closures"),
      qualified("lease_claim_closure_batches"), done.empty() ? qualified("done_entries") : std::string(done),
      same_attempt("done"), qualified("deferred_jobs"), same_attempt("deferred"),
      qualified("dlq_entries"), same_attempt("dlq"));
}

bool QueueStorage::lane_known(const LaneKey& key) const {
  std::lock_guard lock(caches_->lanes_mu);
  return caches_->ensured_lanes.contains(key);
}

void QueueStorage::remember_lane(LaneKey key) const {
  std::lock_guard lock(caches_->lanes_mu);
  caches_->ensured_lanes.insert(std::move(key));
}

void QueueStorage::forget_lane(const LaneKey& key) const {
  std::lock_guard lock(caches_->lanes_mu);
  caches_->ensured_lanes.erase(key);
}

const std::string_view kActiveSchemaQuery =
    "SELECT schema_name FROM qel.runtime_storage_backends WHERE backend = 'queue_storage'";

ModelResult<std::optional<std::string>> active_schema_of(const db::QueryResult& result) {
  if (result.empty()) return std::optional<std::string>{};
  QEL_TRY_DB_ASSIGN(auto schema, result.row(0).get<std::string>("schema_name"));
  return std::optional(std::move(schema));
}

ModelResult<std::optional<std::string>> active_schema(db::Executor& db) {
  QEL_TRY_DB_ASSIGN(auto result, db.query_prepared(kActiveSchemaQuery, db::Params()));
  return active_schema_of(result);
}

}  // namespace qel::queue_storage
