// Substrate rows as job rows, and the builders that turn one substrate
// record into the record of the table a job moves to. None touches the
// database.
#include <stdexcept>

#include "queue_storage/dlq_row.h"
#include "queue_storage/internal/queue_storage.h"
#include "queue_storage/raw_json.h"
#include "queue_storage/internal/record_reader.h"

namespace qel::queue_storage {
namespace {

// The fields every source has, and the decoded payload's members.
ModelResult<JobRow> common_job(const JobFields& s) {
  // The payload is decoded before any field is copied, so one that cannot be decoded ends the
  // conversion with its error and no half-built job is returned.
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
  // An empty error list leaves job.errors at its default instead of assigning an empty list.
  if (!payload.errors.empty()) job.errors = std::move(payload.errors);
  job.progress = std::move(payload.progress);
  return job;
}

// A source that records the job's state and when it ended.
template <class Source>
ModelResult<JobRow> stated_job(const Source& s) {
  // The source's finalized_at may be a plain Timestamp, as in DoneEntry, or an optional one, as in
  // DeferredEntry; the same assignment below serves both.
  QEL_TRY_ASSIGN(auto job, common_job(s));
  job.state = s.state;
  job.finalized_at = s.finalized_at;
  return job;
}

// A lease's job as its ready row holds it, under the lane's priority: an
// aged claim priority would otherwise stick to the job for good, and a
// terminal row is filed under the lane, not under a priority the claim aged.
JobFields lease_job(FinishedLease& lease) {
  // Strings are moved out of the caller's lease, so they must not be read from it afterwards. The
  // payload stays unset here, and both callers fill in their own.
  JobFields job;
  job.job_id = lease.lease.job_id;
  job.kind = std::move(lease.kind);
  job.queue = std::move(lease.lease.queue);
  job.args = std::move(lease.args);
  // The claim's own lease.lease.priority is passed over: a job of lane 4 that was claimed at 2
  // goes on with 4.
  job.priority = lease.lane_priority;
  job.attempt = lease.lease.attempt;
  job.run_lease = lease.lease.run_lease;
  job.max_attempts = lease.lease.max_attempts;
  job.run_at = lease.run_at;
  job.attempted_at = lease.lease.attempted_at;
  job.created_at = lease.created_at;
  job.unique_key = std::move(lease.unique_key);
  job.unique_states = std::move(lease.unique_states);
  return job;
}

// Joins the two halves of a terminal row by assigning each base separately. The payload argument
// goes in last and replaces whatever payload the job brought along.
DoneEntry done_entry(JobFields job, const LanePosition& lane, JobState state, Timestamp finalized_at,
                     RawJson payload) {
  DoneEntry d;
  static_cast<JobFields&>(d) = std::move(job);
  static_cast<LanePosition&>(d) = lane;
  d.state = state;
  d.finalized_at = finalized_at;
  d.payload = std::move(payload);
  return d;
}

}  // namespace

db::DbResult<LeasedJobRow> LeasedJobRow::from_row(const db::Row& row) {
  using R = LeasedJobRow;
  auto read = read_record<R>(
      row, column("job_id", &R::job_id), column("kind", &R::kind), column("queue", &R::queue), column("args", &R::args),
      column("state", &R::state), column("priority", &R::priority), column("attempt", &R::attempt),
      column("run_lease", &R::run_lease), column("max_attempts", &R::max_attempts), column("run_at", &R::run_at),
      column("heartbeat_at", &R::heartbeat_at), column("deadline_at", &R::deadline_at),
      column("attempted_at", &R::attempted_at), column("finalized_at", &R::finalized_at),
      column("created_at", &R::created_at), column("callback_timeout_at", &R::callback_timeout_at),
      column("callback_filter", &R::callback_filter), column("callback_on_complete", &R::callback_on_complete),
      column("callback_on_fail", &R::callback_on_fail), column("callback_transform", &R::callback_transform),
      column("payload", &R::payload), column("progress", &R::progress), column("callback_result", &R::callback_result));
  // A failed read holds no record, so it has to be returned before the steps below write through
  // it.
  if (!read) return read;
  QEL_TRY_ASSIGN(read->unique_key, read_unique_key_column(row));
  QEL_TRY_ASSIGN(read->callback_id, read_callback_id_column(row));
  return read;
}

// A ready row carries no state column, so the state is fixed here and finalized_at keeps its
// default.
ModelResult<JobRow> QueueStorage::ready_row_into_job(JobFields row) {
  QEL_TRY_ASSIGN(auto job, common_job(row));
  job.state = JobState::Available;
  return job;
}

ModelResult<JobRow> QueueStorage::deferred_row_into_job(DeferredEntry row) { return stated_job(row); }

// Builds the job from the row's payload first, then lays the attempt's live values over it. The
// order matters, since the progress and metadata replaced below come from that payload.
ModelResult<JobRow> QueueStorage::merge_callback_result(LeasedJobRow row) {
  QEL_TRY_ASSIGN(auto job, stated_job(row));
  job.heartbeat_at = row.heartbeat_at;
  job.deadline_at = row.deadline_at;
  static_cast<JobCallbackFields&>(job) = std::move(static_cast<JobCallbackFields&>(row));
  // Live progress wins over the payload's; without any, the payload's progress stays.
  if (row.progress) job.progress = std::move(row.progress);
  // The result becomes one more metadata member: {"a":1} with the result {"ok":true} gives
  // {"a":1,"_qel_callback_result":{"ok":true}}.
  if (row.callback_result) {
    // The strict reader guarantees an object.
    if (raw_json::kind_of(job.metadata) != raw_json::Kind::Object) {
      throw std::logic_error("runtime payload metadata object");
    }
    // Written as text, so that no member's number passes through a double.
    constexpr std::string_view kKey = "_qel_callback_result";
    std::string text = "{";
    for (const auto& [name, value] : raw_json::object_members(job.metadata)) {
      // An earlier result is dropped here, since the key is appended after the loop and would
      // otherwise appear twice.
      if (name == kKey) continue;
      // The name is dumped as JSON to restore its quotes and escapes. The trailing comma is always
      // valid because the result member follows, even when metadata is empty.
      text += dump_compact(Json(name)) + ":" + value.text() + ",";
    }
    text += "\"" + std::string(kKey) + "\":" + row.callback_result->text() + "}";
    auto merged = RawJson::parse(text);
    // Text that does not parse is treated as a broken invariant and thrown, unlike a payload that
    // fails to decode, which is returned as an error.
    if (!merged) throw std::logic_error("runtime payload metadata object");
    job.metadata = std::move(merged).value();
  }
  return job;
}

ModelResult<JobRow> QueueStorage::lease_row_into_job(DoneEntry row) { return stated_job(row); }

ModelResult<JobRow> QueueStorage::dlq_row_into_job(dlq::DlqRow row) { return stated_job(row); }

DoneEntry QueueStorage::ready_entry_into_done(ReadyEntry row, JobState state, Timestamp finalized_at, RawJson payload) {
  // The lane half is sliced into its own object, so nothing is read from row once it has been
  // moved from.
  const LanePosition lane = row;
  return done_entry(std::move(row), lane, state, finalized_at, std::move(payload));
}

DoneEntry QueueStorage::lease_into_done(FinishedLease lease, JobState state, Timestamp finalized_at, RawJson payload) {
  // lease_job moves the queue string out of lease.lease but leaves its LanePosition base alone, so
  // the lane is intact whichever argument is evaluated first.
  return done_entry(lease_job(lease), lease.lease, state, finalized_at, std::move(payload));
}

// The job continues rather than starting over: attempt, run_lease and attempted_at stay as the
// lease had them, so a job on attempt 3 is still at 3. Only run_at and the payload are new.
NewReadyEntry QueueStorage::finished_lease_into_ready(FinishedLease lease, Timestamp run_at, RawJson payload) {
  NewReadyEntry e{lease_job(lease)};
  e.run_at = run_at;
  e.payload = std::move(payload);
  return e;
}

// Gives the job its full number of attempts again: 5 of 5 used becomes 0 of 5. run_lease and
// max_attempts are left as they were.
void QueueStorage::start_over(JobFields& job, Timestamp run_at) {
  job.attempt = 0;
  job.run_at = run_at;
  job.attempted_at.reset();
}

NewReadyEntry QueueStorage::dlq_row_into_ready(dlq::DlqRow row, std::string queue, std::int16_t priority,
                                               Timestamp run_at, RawJson payload) {
  // Only the job fields pass into the entry. Those not replaced below, such as created_at and
  // unique_key, keep their old values.
  NewReadyEntry e{std::move(row)};
  e.queue = std::move(queue);
  e.priority = priority;
  start_over(e, run_at);
  e.payload = std::move(payload);
  return e;
}

DeferredEntry QueueStorage::dlq_row_into_deferred(dlq::DlqRow row, std::string queue, std::int16_t priority,
                                                  Timestamp run_at, RawJson payload) {
  DeferredEntry e;
  // Going through the ready builder gives both destinations the same reset. Just the JobFields
  // base is assigned, so finalized_at stays empty and the job's earlier end time is not carried
  // over.
  static_cast<JobFields&>(e) =
      dlq_row_into_ready(std::move(row), std::move(queue), priority, run_at, std::move(payload));
  e.state = JobState::Scheduled;
  return e;
}

db::DbResult<DlqRow> DlqRow::from_row(const db::Row& row) {
  using R = DlqRow;
  auto read = read_record<R>(
      row, column("job_id", &R::job_id), column("kind", &R::kind), column("queue", &R::queue), column("args", &R::args),
      column("state", &R::state), column("priority", &R::priority), column("attempt", &R::attempt),
      column("run_lease", &R::run_lease), column("max_attempts", &R::max_attempts), column("run_at", &R::run_at),
      column("attempted_at", &R::attempted_at), column("finalized_at", &R::finalized_at),
      column("created_at", &R::created_at), column("payload", &R::payload), column("dlq_reason", &R::dlq_reason),
      column("dlq_at", &R::dlq_at), column("original_run_lease", &R::original_run_lease));
  if (!read) return read;
  QEL_TRY_ASSIGN(read->unique_key, read_unique_key_column(row));
  // Reading a column the query did not select would fail the whole row, so its presence is checked
  // first. An absent column leaves unique_states at its default.
  if (row.result().column_index("unique_states")) {
    QEL_TRY_ASSIGN(read->unique_states, row.get<std::optional<std::string>>("unique_states"));
  }
  return read;
}

DlqInfo DlqInfo::from_row(const DlqRow& row) { return DlqInfo{row.dlq_reason, row.dlq_at, row.original_run_lease}; }

Json DlqInfo::to_json() const {
  Json out = Json::object();
  out["reason"] = reason;
  out["dlq_at"] = timestamp_json(dlq_at);
  out["original_run_lease"] = original_run_lease;
  return out;
}

}  // namespace qel::queue_storage
