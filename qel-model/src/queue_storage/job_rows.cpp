// Substrate rows as job rows, and the builders that turn one substrate
// record into the record of the table a job moves to. None touches the
// database.
#include <stdexcept>

#include "dlq/dlq_row.h"
#include "queue_storage/queue_storage.h"
#include "queue_storage/raw_json.h"
#include "queue_storage/record_reader.h"

namespace qel::queue_storage {
namespace {

// The fields every source has, and the decoded payload's members.
template <class Source>
ModelResult<JobRow> common_job(const Source& s) {
  QEL_TRY_ASSIGN(auto payload, QueueStoragePayload::from_json(s.payload));
  JobRow job;
  job.id = s.job_id;
  job.kind = s.kind;
  job.queue = s.queue;
  job.args = s.args;
  job.priority = s.priority;
  job.attempt = s.attempt;
  job.run_lease = s.run_lease;
  job.max_attempts = s.max_attempts;
  job.run_at = s.run_at;
  job.created_at = s.created_at;
  job.attempted_at = s.attempted_at;
  job.unique_key = s.unique_key;
  job.metadata = std::move(payload.metadata);
  job.tags = std::move(payload.tags);
  if (!payload.errors.empty()) job.errors = std::move(payload.errors);
  job.progress = std::move(payload.progress);
  return job;
}

}  // namespace

db::DbResult<LeasedJobRow> LeasedJobRow::from_row(const db::Row& row) {
  using R = LeasedJobRow;
  auto read = read_record(
      row, column("job_id", &R::job_id), column("kind", &R::kind), column("queue", &R::queue), column("args", &R::args),
      column("state", &R::state), column("priority", &R::priority), column("attempt", &R::attempt),
      column("run_lease", &R::run_lease), column("max_attempts", &R::max_attempts), column("run_at", &R::run_at),
      column("heartbeat_at", &R::heartbeat_at), column("deadline_at", &R::deadline_at),
      column("attempted_at", &R::attempted_at), column("finalized_at", &R::finalized_at),
      column("created_at", &R::created_at), column("callback_timeout_at", &R::callback_timeout_at),
      column("callback_filter", &R::callback_filter), column("callback_on_complete", &R::callback_on_complete),
      column("callback_on_fail", &R::callback_on_fail), column("callback_transform", &R::callback_transform),
      column("payload", &R::payload), column("progress", &R::progress), column("callback_result", &R::callback_result));
  if (!read) return read;
  QEL_TRY_ASSIGN(read->unique_key, read_unique_key_column(row));
  QEL_TRY_ASSIGN(read->callback_id, read_callback_id_column(row));
  return read;
}

ModelResult<JobRow> QueueStorage::ready_row_into_job(ReadyLookupRow row) {
  QEL_TRY_ASSIGN(auto job, common_job(row));
  job.state = JobState::Available;
  return job;
}

ModelResult<JobRow> QueueStorage::deferred_row_into_job(DeferredEntry row) {
  QEL_TRY_ASSIGN(auto job, common_job(row));
  job.state = row.state;
  job.finalized_at = row.finalized_at;
  return job;
}

ModelResult<JobRow> QueueStorage::merge_callback_result(LeasedJobRow row) {
  QEL_TRY_ASSIGN(auto job, common_job(row));
  job.state = row.state;
  job.finalized_at = row.finalized_at;
  job.heartbeat_at = row.heartbeat_at;
  job.deadline_at = row.deadline_at;
  job.callback_id = row.callback_id;
  job.callback_timeout_at = row.callback_timeout_at;
  job.callback_filter = std::move(row.callback_filter);
  job.callback_on_complete = std::move(row.callback_on_complete);
  job.callback_on_fail = std::move(row.callback_on_fail);
  job.callback_transform = std::move(row.callback_transform);
  if (row.progress) job.progress = std::move(row.progress);
  if (row.callback_result) {
    // The strict reader guarantees an object.
    if (raw_json::kind_of(job.metadata) != raw_json::Kind::Object) {
      throw std::logic_error("runtime payload metadata object");
    }
    // Written as text, so that no member's number passes through a double.
    constexpr std::string_view kKey = "_qel_callback_result";
    std::string text = "{";
    for (const auto& [name, value] : raw_json::object_members(job.metadata)) {
      if (name == kKey) continue;
      text += dump_compact(Json(name)) + ":" + value.text() + ",";
    }
    text += "\"" + std::string(kKey) + "\":" + row.callback_result->text() + "}";
    auto merged = RawJson::parse(text);
    if (!merged) throw std::logic_error("runtime payload metadata object");
    job.metadata = std::move(merged).value();
  }
  return job;
}

ModelResult<JobRow> QueueStorage::lease_row_into_job(DoneEntry row) {
  QEL_TRY_ASSIGN(auto job, common_job(row));
  job.state = row.state;
  job.finalized_at = row.finalized_at;
  return job;
}

ModelResult<JobRow> QueueStorage::dlq_row_into_job(dlq::DlqRow row) {
  QEL_TRY_ASSIGN(auto job, common_job(row));
  job.state = row.state;
  job.finalized_at = row.finalized_at;
  return job;
}

DoneEntry QueueStorage::ready_entry_into_done(ReadyEntry row, JobState state, Timestamp finalized_at, RawJson payload) {
  DoneEntry d;
  d.ready_slot = row.ready_slot;
  d.ready_generation = row.ready_generation;
  d.job_id = row.job_id;
  d.kind = std::move(row.kind);
  d.queue = std::move(row.queue);
  d.args = std::move(row.args);
  d.state = state;
  d.priority = row.priority;
  d.attempt = row.attempt;
  d.run_lease = row.run_lease;
  d.max_attempts = row.max_attempts;
  d.lane_seq = row.lane_seq;
  d.enqueue_shard = row.enqueue_shard;
  d.run_at = row.run_at;
  d.attempted_at = row.attempted_at;
  d.finalized_at = finalized_at;
  d.created_at = row.created_at;
  d.unique_key = std::move(row.unique_key);
  d.unique_states = std::move(row.unique_states);
  d.payload = std::move(payload);
  return d;
}

DoneEntry QueueStorage::lease_into_done(FinishedLease lease, JobState state, Timestamp finalized_at, RawJson payload) {
  DoneEntry d;
  d.ready_slot = lease.lease.ready_slot;
  d.ready_generation = lease.lease.ready_generation;
  d.job_id = lease.lease.job_id;
  d.kind = std::move(lease.kind);
  d.queue = std::move(lease.lease.queue);
  d.args = std::move(lease.args);
  d.state = state;
  // The row is filed under its ready row's lane, not under a priority the
  // claim aged.
  d.priority = lease.lane_priority;
  d.attempt = lease.lease.attempt;
  d.run_lease = lease.lease.run_lease;
  d.max_attempts = lease.lease.max_attempts;
  d.lane_seq = lease.lease.lane_seq;
  d.enqueue_shard = lease.lease.enqueue_shard;
  d.run_at = lease.run_at;
  d.attempted_at = lease.lease.attempted_at;
  d.finalized_at = finalized_at;
  d.created_at = lease.created_at;
  d.unique_key = std::move(lease.unique_key);
  d.unique_states = std::move(lease.unique_states);
  d.payload = std::move(payload);
  return d;
}

NewReadyEntry QueueStorage::finished_lease_into_ready(FinishedLease lease, Timestamp run_at, RawJson payload) {
  NewReadyEntry e;
  e.job_id = lease.lease.job_id;
  e.kind = std::move(lease.kind);
  e.queue = std::move(lease.lease.queue);
  e.args = std::move(lease.args);
  // The lane's priority: an aged claim priority would otherwise stick to
  // the job for good.
  e.priority = lease.lane_priority;
  e.attempt = lease.lease.attempt;
  e.run_lease = lease.lease.run_lease;
  e.max_attempts = lease.lease.max_attempts;
  e.run_at = run_at;
  e.attempted_at = lease.lease.attempted_at;
  e.created_at = lease.created_at;
  e.unique_key = std::move(lease.unique_key);
  e.unique_states = std::move(lease.unique_states);
  e.payload = std::move(payload);
  return e;
}

NewReadyEntry QueueStorage::dlq_row_into_ready(dlq::DlqRow row, std::string queue, std::int16_t priority,
                                               Timestamp run_at, RawJson payload) {
  NewReadyEntry e;
  e.job_id = row.job_id;
  e.kind = std::move(row.kind);
  e.queue = std::move(queue);
  e.args = std::move(row.args);
  e.priority = priority;
  e.attempt = 0;
  e.run_lease = row.run_lease;
  e.max_attempts = row.max_attempts;
  e.run_at = run_at;
  e.created_at = row.created_at;
  e.unique_key = std::move(row.unique_key);
  e.unique_states = std::move(row.unique_states);
  e.payload = std::move(payload);
  return e;
}

DeferredEntry QueueStorage::dlq_row_into_deferred(dlq::DlqRow row, std::string queue, std::int16_t priority,
                                                  Timestamp run_at, RawJson payload) {
  NewReadyEntry ready = dlq_row_into_ready(std::move(row), std::move(queue), priority, run_at, std::move(payload));
  DeferredEntry e;
  e.job_id = ready.job_id;
  e.kind = std::move(ready.kind);
  e.queue = std::move(ready.queue);
  e.args = std::move(ready.args);
  e.state = JobState::Scheduled;
  e.priority = ready.priority;
  e.attempt = 0;
  e.run_lease = ready.run_lease;
  e.max_attempts = ready.max_attempts;
  e.run_at = ready.run_at;
  e.created_at = ready.created_at;
  e.unique_key = std::move(ready.unique_key);
  e.unique_states = std::move(ready.unique_states);
  e.payload = std::move(ready.payload);
  return e;
}

}  // namespace qel::queue_storage
