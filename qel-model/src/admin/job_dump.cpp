/*
 * Builds the detailed dumps of a job, either as a whole or for one attempt, and writes them as
 * JSON. The whole dump takes the looked-up job and its dead-letter facts, and derives a summary
 * and a time-ordered timeline. The attempt dump reads the job row when the current attempt is
 * asked for, and otherwise falls back on the matching element of the job's recorded errors. Both
 * read errors leniently, so a malformed element does not fail the dump. Nothing here changes a
 * job.
 */
#include "admin/job_dump.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "admin/job_reads.h"

namespace qel::admin {
namespace {

constexpr const char* kNotClaimedNote = "Job has not been claimed yet; attempt 0 is the pre-run snapshot.";
constexpr const char* kHistoryNote =
    "Historical attempts are reconstructed from errors[] because Qel does not persist a standalone runs table.";
constexpr const char* kCurrentOnlyNote = "Only the current attempt has live progress, callback, and metadata fields.";

std::optional<std::int16_t> small_integer(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int16_t>::max())) return std::nullopt;
    return static_cast<std::int16_t>(v);
  }
  const auto v = value.get<std::int64_t>();
  if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int16_t>(v);
}

// The priority the job was enqueued with, as the dump states it: only a
// small integer recorded in its metadata counts.
std::int16_t dump_original_priority(const JobRow& job) {
  const Json metadata = job.metadata.to_json();
  if (metadata.is_object()) {
    if (auto it = metadata.find("_qel_original_priority"); it != metadata.end()) {
      if (auto p = small_integer(*it)) return *p;
    }
  }
  // Reached when the metadata is not an object, lacks the key or holds something other than a
  // small integer there; the current priority then stands in.
  return job.priority;
}

// Ended does not mean beyond retry: Failed and Cancelled are in both this set and can_retry's,
// while Completed is only in this one.
bool is_ended(JobState s) { return s == JobState::Completed || s == JobState::Failed || s == JobState::Cancelled; }

// Must name the same states as the canonical retry statement in job_actions.cpp, or the dump would
// offer a retry that answers JobNotFound.
bool can_retry(JobState s) {
  return s == JobState::Failed || s == JobState::Cancelled || s == JobState::WaitingExternal;
}

// Keeps the recorded order and drops elements that are not objects. The list can therefore be
// shorter than the summary's error_count, which counts the raw elements.
std::vector<ErrorHistoryEntry> read_errors(const JobRow& job) {
  std::vector<ErrorHistoryEntry> out;
  if (!job.errors) return out;
  for (const auto& e : *job.errors) {
    if (auto entry = ErrorHistoryEntry::from_json(e)) out.push_back(std::move(*entry));
  }
  return out;
}

// The first readable element recording that attempt.
std::optional<ErrorHistoryEntry> history_entry(const JobRow& job, std::int16_t attempt) {
  for (auto& entry : read_errors(job)) {
    // An entry without a readable attempt number never matches, because an empty optional does not
    // equal any number.
    if (entry.attempt == attempt) return std::move(entry);
  }
  return std::nullopt;
}

Json raw_or_null(const std::optional<RawJson>& v) { return v ? embed(*v) : Json(nullptr); }

}  // namespace

// Refuses only a value that is not an object. A field that is absent or of the wrong type is left
// at its default, so {"attempt": "2", "error": "boom"} yields an entry with the error text and no
// attempt. The element is kept whole in `raw`, so nothing the parse passed over is lost.
std::optional<ErrorHistoryEntry> ErrorHistoryEntry::from_json(const RawJson& value) {
  const Json v = value.to_json();
  if (!v.is_object()) return std::nullopt;
  ErrorHistoryEntry e;
  if (auto it = v.find("attempt"); it != v.end()) e.attempt = small_integer(*it);
  if (auto it = v.find("error"); it != v.end() && it->is_string()) e.error = it->get<std::string>();
  if (auto it = v.find("at"); it != v.end() && it->is_string()) {
    // A time that does not parse leaves `at` unset, and the timeline then leaves the entry out.
    if (auto at = parse_rfc3339(it->get<std::string>())) e.at = *at;
  }
  if (auto it = v.find("terminal"); it != v.end() && it->is_boolean()) e.terminal = it->get<bool>();
  e.raw = value;
  return e;
}

// Gathers the events from the creation time, the recorded errors, the start of the current attempt
// and the end, then sorts them by time. Earlier attempts show only through their errors, since the
// row keeps just one attempted_at.
std::vector<TimelineEntry> job_timeline(const JobRow& job) {
  std::vector<TimelineEntry> out;
  out.push_back({job.created_at, "Created", std::nullopt, std::nullopt, false});
  for (const auto& entry : read_errors(job)) {
    // Without a time the error has no place in the order; it still counts in error_count.
    if (!entry.at) continue;
    out.push_back({*entry.at, entry.attempt ? fmt::format("Attempt {} failed", *entry.attempt) : "Error",
                   JobState::Failed, entry.error, true});
  }
  if (job.attempted_at) {
    // For an ended job the start is shown as Running, the state the attempt had then; the job's
    // own state belongs to the final event below.
    if (is_ended(job.state)) {
      out.push_back({*job.attempted_at, fmt::format("Attempt {} started", job.attempt), JobState::Running,
                     std::nullopt, false});
    } else if (job.state == JobState::WaitingExternal) {
      out.push_back({*job.attempted_at, fmt::format("Attempt {} \xE2\x80\x94 waiting for callback", job.attempt),
                     JobState::WaitingExternal, std::nullopt, false});
    } else {
      out.push_back(
          {*job.attempted_at, fmt::format("Attempt {} running", job.attempt), job.state, std::nullopt, false});
    }
  }
  if (job.finalized_at) {
    std::string label;
    switch (job.state) {
      case JobState::Completed:
        label = fmt::format("Completed (attempt {})", job.attempt);
        break;
      case JobState::Failed:
        label = fmt::format("Failed after {} attempt{}", job.attempt, job.attempt == 1 ? "" : "s");
        break;
      case JobState::Cancelled:
        label = "Cancelled";
        break;
      default:
        // Covers a job that has a finalized_at but is not in an ended state, so the time is still
        // shown.
        label = "Finalized";
    }
    out.push_back({*job.finalized_at, std::move(label), job.state, std::nullopt, false});
  }
  // The sort must be stable: events with equal times keep the order they were added in. An error
  // recorded at the very moment of finalized_at thus stays before "Failed after 3 attempts", and
  // "Created" stays before a start at the same instant.
  std::stable_sort(out.begin(), out.end(),
                   [](const TimelineEntry& a, const TimelineEntry& b) { return a.timestamp < b.timestamp; });
  return out;
}

// Everything derived from `job` and `dlq` is computed before the two are moved into the dump at
// the end; a new summary field has to be set before those moves.
JobDump JobDump::build(JobRow job, std::optional<dlq::DlqInfo> dlq) {
  JobDump d;
  // Takes the last raw element, even one that read_errors would drop. The empty check is needed
  // because back() on an empty vector is undefined.
  if (job.errors && !job.errors->empty()) d.summary.latest_error = job.errors->back();
  d.summary.error_count = job.errors ? job.errors->size() : 0;
  d.summary.original_priority = dump_original_priority(job);
  // A dead-lettered job offers neither action, whatever its state. Otherwise the two can overlap:
  // WaitingExternal gives true for both, Completed false for both, and Failed only can_retry.
  d.summary.can_retry = !dlq && can_retry(job.state);
  d.summary.can_cancel = !dlq && !is_ended(job.state);
  d.timeline = job_timeline(job);
  d.dlq = std::move(dlq);
  d.job = std::move(job);
  return d;
}

Json JobDump::to_json() const {
  Json o = Json::object();
  o["job"] = job.to_json();
  Json s = Json::object();
  s["original_priority"] = summary.original_priority;
  s["can_retry"] = summary.can_retry;
  s["can_cancel"] = summary.can_cancel;
  s["error_count"] = summary.error_count;
  // Written as null when there is no error, so the key is always present, whereas "dlq" further
  // down is left out altogether when there are no dead-letter facts.
  s["latest_error"] = raw_or_null(summary.latest_error);
  o["summary"] = std::move(s);
  Json entries = Json::array();
  for (const auto& e : timeline) {
    Json t = Json::object();
    t["timestamp"] = format_rfc3339(e.timestamp);
    t["label"] = e.label;
    write_state_field(t, e.state);
    t["detail"] = optional_json(e.detail);
    t["is_error"] = e.is_error;
    entries.push_back(std::move(t));
  }
  o["timeline"] = std::move(entries);
  if (dlq) o["dlq"] = dlq->to_json();
  return o;
}

ModelResult<JobDump> dump_job(db::Pool& pool, std::int64_t id) {
  QEL_TRY_ASSIGN(auto lookup, lookup_job(pool, id));
  return JobDump::build(std::move(lookup.job), std::move(lookup.dlq));
}

// Any source other than CurrentJobRow reads as error_history, so a new enumerator needs its own
// case here.
std::string_view as_str(AttemptSource source) {
  return source == AttemptSource::CurrentJobRow ? "current_job_row" : "error_history";
}

// Gives nothing only when all six callback fields are unset; a single one is enough for a
// snapshot. The cast copies just the callback part of the job row.
std::optional<CallbackSnapshot> CallbackSnapshot::from_job(const JobRow& job) {
  if (!job.callback_id && !job.callback_timeout_at && !job.callback_filter && !job.callback_on_complete &&
      !job.callback_on_fail && !job.callback_transform) {
    return std::nullopt;
  }
  return CallbackSnapshot{static_cast<const JobCallbackFields&>(job)};
}

// Optional fields that are unset come out as null rather than being left out, so every dump has
// the same keys, whichever source it was built from.
Json AttemptDump::to_json() const {
  Json o = Json::object();
  o["job_id"] = job_id;
  o["kind"] = kind;
  o["queue"] = queue;
  o["selected_attempt"] = selected_attempt;
  o["current_attempt"] = current_attempt;
  o["current_run_lease"] = current_run_lease;
  o["selected_run_lease"] = optional_json(selected_run_lease);
  o["source"] = as_str(source);
  o["state"] = job_state::serialize(state);
  o["started_at"] = timestamp_json(started_at);
  o["finished_at"] = timestamp_json(finished_at);
  o["error"] = optional_json(error);
  o["terminal"] = optional_json(terminal);
  o["progress"] = raw_or_null(progress);
  o["metadata"] = raw_or_null(metadata);
  if (callback) {
    Json c = Json::object();
    c["callback_id"] = uuid_json(callback->callback_id);
    c["callback_timeout_at"] = timestamp_json(callback->callback_timeout_at);
    c["callback_filter"] = optional_json(callback->callback_filter);
    c["callback_on_complete"] = optional_json(callback->callback_on_complete);
    c["callback_on_fail"] = optional_json(callback->callback_on_fail);
    c["callback_transform"] = optional_json(callback->callback_transform);
    o["callback"] = std::move(c);
  } else {
    o["callback"] = nullptr;
  }
  o["raw_error_entry"] = raw_or_null(raw_error_entry);
  Json n = Json::array();
  for (const auto& note : notes) n.push_back(note);
  o["notes"] = std::move(n);
  return o;
}

// Without `attempt` the current one is dumped. The job is loaded before the number is checked, so
// an error from the load comes ahead of the validation error.
ModelResult<AttemptDump> dump_job_run(db::Pool& pool, std::int64_t id, std::optional<std::int16_t> attempt) {
  QEL_TRY_ASSIGN(auto job, get_job(pool, id));
  const std::int16_t current = job.attempt;
  const std::int16_t selected = attempt.value_or(current);
  if (selected < 0) return Err{ModelError::Validation{"attempt must be >= 0"}};

  AttemptDump d;
  d.job_id = job.id;
  d.kind = job.kind;
  d.queue = job.queue;
  d.selected_attempt = selected;
  d.current_attempt = current;
  d.current_run_lease = job.run_lease;

  // Implies selected == current; it is kept apart because attempt 0 has no run to look up in the
  // errors and gets the note instead.
  const bool pre_run = selected == 0 && current == 0;
  if (pre_run || selected == current) {
    d.source = AttemptSource::CurrentJobRow;
    d.selected_run_lease = job.run_lease;
    d.state = job.state;
    d.started_at = job.attempted_at;
    d.progress = job.progress;
    d.metadata = job.metadata;
    d.callback = CallbackSnapshot::from_job(job);
    if (pre_run) {
      d.finished_at = job.finalized_at;
      d.notes = {kNotClaimedNote};
    } else {
      // The finish time is given only for an ended job; in any other state the attempt is reported
      // without one.
      if (is_ended(job.state)) d.finished_at = job.finalized_at;
      // The current attempt may already have an error on record, for example after a failure. If
      // not, the error fields stay unset.
      if (auto matched = history_entry(job, selected)) {
        d.error = matched->error;
        d.terminal = matched->terminal;
        d.raw_error_entry = matched->raw;
      }
    }
    return d;
  }
  // Here selected differs from current. Attempt 0 has no snapshot once the job has been claimed,
  // and a number above a current attempt of 1 or more has not happened yet. A current attempt of 0
  // is let through, because a retry resets the counter but keeps the errors: after three failures
  // and a retry, attempt 2 can still be found in the history.
  if (selected == 0 || (current >= 1 && selected > current)) {
    return Err{ModelError::Validation{fmt::format("attempt {} is not available for job {}; current attempt is {}",
                                                  selected, job.id, current)}};
  }
  auto entry = history_entry(job, selected);
  if (!entry) {
    return Err{ModelError::Validation{
        fmt::format("attempt {} is not present in the recorded error history for job {}", selected, job.id)}};
  }
  // Only what the error element records is filled in. The start time, run lease, progress,
  // metadata and callback stay unset, since the row's values belong to the current attempt; the
  // notes tell the reader so.
  d.source = AttemptSource::ErrorHistory;
  d.state = entry->terminal ? JobState::Failed : JobState::Retryable;
  d.finished_at = entry->at;
  d.error = entry->error;
  d.terminal = entry->terminal;
  d.raw_error_entry = entry->raw;
  d.notes = {kHistoryNote, kCurrentOnlyNote};
  return d;
}

}  // namespace qel::admin
