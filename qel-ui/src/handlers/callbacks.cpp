#include "handlers/callbacks.h"

#include <fmt/format.h>

#include <boost/uuid/uuid_io.hpp>
#include <cmath>

#include "admin/canonical_jobs.h"
#include "admin/complete_external.h"
#include "routing/routing.h"
#include "callback_router.h"
#include "db/transaction.h"
#include "job/job_row.h"
#include "queue_storage/queue_storage.h"
#include "util/time.h"
#include "util/uuid_text.h"

namespace qel::ui {
namespace {

namespace qs = queue_storage;

constexpr std::string_view kDeletedLeaseColumns =
    "ready_slot, ready_generation, job_id, queue, state, priority, attempt, run_lease, max_attempts, lane_seq, "
    "enqueue_shard, heartbeat_at, deadline_at, attempted_at, callback_id, callback_timeout_at";

Response job_state_answer(const JobRow& job) {
  Json body = Json::object();
  body["id"] = job.id;
  body["state"] = std::string(job_state::debug_name(job.state));
  return json_ok(dump_compact(body));
}

ApiError several_attempts(const db::Uuid& id) {
  return ApiError::Conflict{fmt::format("callback id {} matches more than one attempt", boost::uuids::to_string(id))};
}

ApiError callback_not_found(const db::Uuid& id) { return ModelError(ModelError::CallbackNotFound{boost::uuids::to_string(id)}); }

ApiError database(db::DbError e) { return ModelError::from_database_error(std::move(e)); }

// The checks every callback makes before the database: read-only, the
// signature over the id text, the id itself.
Result<db::Uuid, ApiError> admit_callback(const AppState& state, const Call& call) {
  if (state.read_only) return Err{ApiError(ApiError::ReadOnly{})};
  const std::string& id_text = call.params.at(0);
  QEL_TRY(verify_callback_signature(call.request, id_text, state));
  auto id = util::parse_uuid(id_text, util::UuidForms::Wrapped);
  if (!id) return Err{ApiError(ModelError(ModelError::Validation{std::move(id).error()}))};
  return *id;
}

// Runs `work` on a transaction of its own and commits when it succeeds.
template <class F>
Result<JobRow, ApiError> in_transaction(db::Pool& pool, F&& work) {
  auto tx = db::Transaction::begin(pool);
  if (!tx) return Err{database(std::move(tx).error())};
  QEL_TRY_ASSIGN(auto job, work(*tx));
  if (auto done = tx->commit(); !done) return Err{database(std::move(done).error())};
  return job;
}

std::string error_entry_time(Timestamp t) {
  auto text = format_rfc3339(t);
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

template <class T>
Result<T, ApiError> lift(ModelResult<T> r) {
  if (!r) return Err{ApiError(std::move(r).error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// The one job row a canonical callback statement returned. The unique index
// on callback_id allows no second; should one come, nothing is changed.
Result<JobRow, ApiError> the_attempt(db::DbResult<db::QueryResult> result, const db::Uuid& id) {
  if (!result) return Err{database(std::move(result).error())};
  if (result->empty()) return Err{callback_not_found(id)};
  if (result->rows() > 1) return Err{several_attempts(id)};
  auto job = JobRow::from_row(result->row(0));
  if (!job) return Err{database(std::move(job).error())};
  return std::move(job).value();
}

// ---- fail ----

// The canonical tables are named directly, as qel.jobs shows the substrate
// alone during a mixed transition; waiting and running jobs are always in
// qel.jobs_hot.
Result<JobRow, ApiError> fail_canonical(db::Executor& db, const db::Uuid& id, const std::string& error) {
  static constexpr admin::ColumnValue kFailValues[] = {
      {"state", "'failed'"},
      {"finalized_at", "now()"},
      {"callback_id", "NULL"},
      {"callback_timeout_at", "NULL"},
      {"callback_filter", "NULL"},
      {"callback_on_complete", "NULL"},
      {"callback_on_fail", "NULL"},
      {"callback_transform", "NULL"},
      {"heartbeat_at", "NULL"},
      {"deadline_at", "NULL"},
      {"errors", "j.errors || jsonb_build_object('error', $2::text, 'attempt', j.attempt, 'at', now())::jsonb"}};
  static const std::string fail = admin::change_canonical_jobs(
      "callback_id = $1 AND state IN ('waiting_external', 'running') AND ($3::bigint IS NULL OR run_lease = $3)",
      kFailValues, admin::CanonicalTables::Hot);
  auto result = db.query(fail, db::Params().add(id).add(error).add_null(db::oid::kInt8));
  return the_attempt(std::move(result), id);
}

Result<JobRow, ApiError> fail_queue_storage(db::Executor& db, const qs::QueueStorage& storage, const db::Uuid& id,
                                            const std::string& error) {
  auto deleted = db.query(fmt::format("DELETE FROM {} WHERE callback_id = $1 AND state IN ('waiting_external', "
                                      "'running') AND ($2::bigint IS NULL OR run_lease = $2) RETURNING {}",
                                      storage.qualified("leases"), kDeletedLeaseColumns),
                          db::Params().add(id).add_null(db::oid::kInt8));
  if (!deleted) return Err{database(std::move(deleted).error())};
  if (deleted->empty()) return Err{callback_not_found(id)};
  // One callback id names one attempt; deciding on the rows the delete
  // itself returned, more than one is refused and rolled back whole.
  if (deleted->rows() > 1) return Err{several_attempts(id)};
  auto lease = qs::DeletedLease::from_row(deleted->row(0));
  if (!lease) return Err{database(std::move(lease).error())};
  const qs::DeletedLease first = *lease;
  QEL_TRY(lift(storage.close_receipt_claims(db, {qs::AttemptRef{first.job_id, first.run_lease}}, "failed")));
  QEL_TRY_ASSIGN(auto finished, lift(storage.finish_leases(db, {first})));
  if (finished.empty()) throw std::logic_error("deleted callback lease");
  qs::FinishedLease done_lease = std::move(finished.front());
  QEL_TRY_ASSIGN(auto folded, lift(qs::QueueStorage::reencode_payload(done_lease.payload, done_lease.progress)));
  QEL_TRY_ASSIGN(auto payload, lift(qs::QueueStoragePayload::from_json(folded)));
  Json entry = Json::object();
  entry["error"] = error;
  entry["attempt"] = first.attempt;
  entry["at"] = error_entry_time(now_utc());
  entry["terminal"] = true;
  payload.errors.push_back(RawJson::from(entry));
  std::vector<qs::DoneEntry> done{
      qs::QueueStorage::lease_into_done(std::move(done_lease), JobState::Failed, now_utc(), payload.to_json())};
  QEL_TRY(lift(storage.insert_done_entries(db, done, first.state)));
  return lift(qs::QueueStorage::lease_row_into_job(std::move(done.front())));
}

// ---- heartbeat ----

Result<JobRow, ApiError> heartbeat_canonical(db::Executor& db, const db::Uuid& id, double seconds) {
  auto result = db.query(
      "UPDATE qel.jobs_hot SET callback_timeout_at = now() + make_interval(secs => $2) WHERE callback_id = $1 AND "
      "state = 'waiting_external' RETURNING *",
      db::Params().add(id).add(seconds));
  return the_attempt(std::move(result), id);
}

Result<JobRow, ApiError> heartbeat_queue_storage(db::Executor& db, const qs::QueueStorage& storage,
                                                 const db::Uuid& id, double seconds) {
  auto moved = db.query(fmt::format("UPDATE {} SET callback_timeout_at = clock_timestamp() + make_interval(secs => "
                                    "$2) WHERE callback_id = $1 AND state = 'waiting_external' RETURNING job_id, "
                                    "run_lease",
                                    storage.qualified("leases")),
                        db::Params().add(id).add(seconds));
  if (!moved) return Err{database(std::move(moved).error())};
  if (moved->empty()) return Err{callback_not_found(id)};
  if (moved->rows() > 1) return Err{several_attempts(id)};
  auto job_id = moved->row(0).get<std::int64_t>(0);
  if (!job_id) return Err{database(std::move(job_id).error())};
  auto job = storage.find_job(db, *job_id);
  if (!job) return Err{ApiError(std::move(job).error())};
  if (!*job) return Err{callback_not_found(id)};
  return std::move(**job);
}

// ---- the engine that holds the attempt ----

// The canonical form, the queue-storage form, or during a mixed transition
// the canonical form and, when the canonical tables hold no such attempt
// (its job was enqueued after the transition began), the queue-storage form.
template <class Canonical, class Queued>
Result<JobRow, ApiError> on_holder(const routing::Engine& engine, Canonical canonical, Queued queued) {
  if (!engine.queue_storage) return canonical();
  if (!engine.mixed) return queued(*engine.queue_storage);
  auto job = canonical();
  const auto* model = job ? nullptr : std::get_if<ApiError::Model>(&job.error().variant());
  if (!model || !model->error.template as<ModelError::CallbackNotFound>()) return job;
  return queued(*engine.queue_storage);
}

// ---- payload shapes ----

Result<std::optional<Json>, Response> read_complete_payload(JsonBody& body) {
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct CompletePayload"));
  QEL_TRY_ASSIGN(auto payload, reader.optional("payload"));
  if (!payload) return std::optional<Json>{};
  return std::optional(std::move(*payload));
}

// `text` with every NUL character replaced by U+FFFD.
std::string without_nul(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

Result<double, Response> read_heartbeat_payload(JsonBody& body) {
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct HeartbeatPayload"));
  QEL_TRY_ASSIGN(auto timeout, reader.get("timeout_seconds"));
  if (!timeout) return 3600.0;
  if (!timeout->is_number()) return Err{reader.invalid_type("timeout_seconds", *timeout, "f64")};
  return timeout->get<double>();
}

// The common frame of the three handlers: the body's shape first (a body
// that does not fit is the reader's refusal), then the admission checks,
// then the work.
template <class ReadPayload, class Work>
Handler callback_handler(ReadPayload read_payload, Work work) {
  return blocking([read_payload, work](const AppState& state, Call& call) -> Response {
    auto payload = read_payload(*call.body);
    if (!payload) return std::move(payload).error();
    auto id = admit_callback(state, call);
    if (!id) return id.error().into_response();
    Result<JobRow, ApiError> job = work(state, *id, std::move(payload).value());
    if (!job) return job.error().into_response();
    return job_state_answer(*job);
  });
}

}  // namespace

Result<std::string, Response> read_fail_payload(JsonBody& body) {
  if (auto error = body.value.find("error"); error != body.value.end() && error->is_string()) {
    auto& text = error->get_ref<std::string&>();
    if (text.find('\0') != std::string::npos) text = without_nul(text);
  }
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct FailPayload"));
  QEL_TRY_ASSIGN(auto error, reader.required("error"));
  if (!error->is_string()) return Err{reader.invalid_type("error", *error, "a string")};
  return std::move(error->get_ref<std::string&>());
}

Result<double, ApiError> validate_heartbeat_timeout(double seconds) {
  if (!std::isfinite(seconds) || std::signbit(seconds)) {
    return Err{ApiError(ModelError(ModelError::Validation{"timeout_seconds must be a finite, non-negative number"}))};
  }
  if (seconds >= 18446744073709551616.0) {
    return Err{ApiError(ModelError(ModelError::Validation{"timeout_seconds must be below 2^64 seconds"}))};
  }
  // Whole seconds and nanoseconds rounded to the nearest nanosecond, as
  // the deadline is computed from.
  const double whole = std::floor(seconds);
  const double nanos = std::round((seconds - whole) * 1e9);
  return whole + nanos / 1e9;
}

Handler complete_callback() {
  return callback_handler(
      read_complete_payload,
      [](const AppState& state, const db::Uuid& id, std::optional<Json> payload) -> Result<JobRow, ApiError> {
        auto job = admin::complete_external(*state.pool, id, payload, std::nullopt);
        if (!job) {
          auto* conflict = job.error().as<ModelError::UniqueConflict>();
          if (conflict && conflict->constraint == admin::kCallbackIdOneAttempt) return Err{several_attempts(id)};
          return Err{ApiError(std::move(job).error())};
        }
        state.caches->invalidate_all();
        return std::move(job).value();
      });
}

Handler fail_callback() {
  return callback_handler(
      read_fail_payload, [](const AppState& state, const db::Uuid& id, std::string error) -> Result<JobRow, ApiError> {
        auto job = in_transaction(*state.pool, [&](db::Transaction& tx) -> Result<JobRow, ApiError> {
          QEL_TRY_ASSIGN(auto engine, lift(routing::decide_engine(tx)));
          return on_holder(
              engine, [&] { return fail_canonical(tx, id, error); },
              [&](const qs::QueueStorage& storage) { return fail_queue_storage(tx, storage, id, error); });
        });
        if (job) state.caches->invalidate_all();
        return job;
      });
}

Handler heartbeat_callback() {
  return callback_handler(
      read_heartbeat_payload, [](const AppState& state, const db::Uuid& id, double timeout) -> Result<JobRow, ApiError> {
        QEL_TRY_ASSIGN(auto seconds, validate_heartbeat_timeout(timeout));
        // One transaction, so that a refused heartbeat moves no deadline.
        return in_transaction(*state.pool, [&](db::Transaction& tx) -> Result<JobRow, ApiError> {
          QEL_TRY_ASSIGN(auto engine, lift(routing::decide_engine(tx)));
          return on_holder(
              engine, [&] { return heartbeat_canonical(tx, id, seconds); },
              [&](const qs::QueueStorage& storage) { return heartbeat_queue_storage(tx, storage, id, seconds); });
        });
      });
}

}  // namespace qel::ui
