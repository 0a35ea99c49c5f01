// Terminal rows: reading deleted or looked-up rows back, and writing new ones
// with their unique claims and count deltas.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "queue_storage/internal/queue_storage.h"
#include "queue_storage/raw_json.h"
#include "queue_storage/internal/record_reader.h"
#include "queue_storage/internal/unnest_rows.h"

namespace qel::queue_storage {
namespace {

using LaneAddress = std::tuple<std::int32_t, std::int64_t, std::string, std::int16_t, std::int16_t, std::int64_t>;

// The key under which insert_done_entries looks up a ready row's payload. Its parts must stay in
// the order in which that method fills the key from the query result.
LaneAddress address_of(const DoneEntry& e) {
  return {e.ready_slot, e.ready_generation, e.queue, e.priority, e.enqueue_shard, e.lane_seq};
}

// Null and {} both count as no payload. Such a row is stored with a NULL payload, and readers then
// fall back to the ready row's payload, or to {} if there is none.
bool has_own_payload(const DoneEntry& e) {
  return !raw_json::is_null(e.payload) && !raw_json::is_empty_object(e.payload);
}

// One INSERT for the rows of one form: the narrow form leaves args,
// max_attempts, run_at, created_at, unique_key and unique_states NULL for
// readers to take from the ready row.
template <class Payload>
ModelResult<void> insert_rows(db::Executor& db, const std::string& table, const std::vector<const DoneEntry*>& rows,
                              bool full, const Payload& payload_of) {
  // Usually the rows of a call share one form, and the call for the other form ends here without a
  // statement.
  if (rows.empty()) return {};
  // One vector per column, all filled in the same row order, so index i across them is one
  // terminal row. The six vectors of the full form stay empty for narrow rows and are not bound
  // either.
  std::vector<std::int32_t> slots;
  std::vector<std::int64_t> generations, job_ids, run_leases, lane_seqs;
  std::vector<std::string> kinds, queues;
  std::vector<std::optional<std::string>> args, states, unique_states, payloads;
  std::vector<std::int16_t> priorities, attempts, max_attempts, shards;
  std::vector<Timestamp> run_ats, finalized_ats, created_ats;
  std::vector<std::optional<Timestamp>> attempted_ats;
  std::vector<std::optional<db::Bytes>> unique_keys;
  for (const DoneEntry* e : rows) {
    slots.push_back(e->ready_slot);
    generations.push_back(e->ready_generation);
    job_ids.push_back(e->job_id);
    kinds.push_back(e->kind);
    queues.push_back(e->queue);
    states.emplace_back(job_state::as_str(e->state));
    priorities.push_back(e->priority);
    attempts.push_back(e->attempt);
    run_leases.push_back(e->run_lease);
    lane_seqs.push_back(e->lane_seq);
    shards.push_back(e->enqueue_shard);
    attempted_ats.push_back(e->attempted_at);
    finalized_ats.push_back(e->finalized_at);
    // Called for both forms: even a full row may store a NULL payload.
    payloads.push_back(payload_of(*e));
    if (full) {
      args.push_back(e->args.text());
      max_attempts.push_back(e->max_attempts);
      run_ats.push_back(e->run_at);
      created_ats.push_back(e->created_at);
      unique_keys.push_back(e->unique_key);
      unique_states.push_back(e->unique_states);
    }
  }
  // The INSERT pairs values with column names by position, so this chain must follow the column
  // list below exactly: 20 columns in the full form, 14 in the narrow one. A new column needs its
  // place in both the chain and the list, and under the same full test if only that form stores
  // it.
  UnnestRows values(rows.size());
  values.column(slots).column(generations).column(job_ids).column(kinds).column(queues);
  if (full) values.text_column(args, "jsonb");
  values.text_column(states, "qel.job_state").column(priorities).column(attempts).column(run_leases);
  if (full) values.column(max_attempts);
  values.column(lane_seqs).column(shards);
  if (full) values.column(run_ats);
  values.column(attempted_ats).column(finalized_ats);
  if (full) values.column(created_ats).column(unique_keys).column(unique_states);
  values.text_column(payloads, "jsonb");
  const char* columns =
      full ? "ready_slot, ready_generation, job_id, kind, queue, args, state, priority, attempt, run_lease, "
             "max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, finalized_at, created_at, unique_key, "
             "unique_states, payload"
           : "ready_slot, ready_generation, job_id, kind, queue, state, priority, attempt, run_lease, lane_seq, "
             "enqueue_shard, attempted_at, finalized_at, payload";
  QEL_TRY_DB(db.execute(fmt::format("INSERT INTO {} ({}) {}", table, columns, values.select()), values.params()));
  return {};
}

}  // namespace

// Expects the output of select_terminal_rows or terminal_jobs_of, not a bare done_entries row. In
// a narrow row max_attempts, run_at and created_at are NULL, and as those members are not optional
// the read would fail.
db::DbResult<DoneEntry> DoneEntry::from_row(const db::Row& row) {
  using R = DoneEntry;
  return read_record<R>(row, column("ready_slot", &R::ready_slot), column("ready_generation", &R::ready_generation),
                     column("job_id", &R::job_id), column("kind", &R::kind), column("queue", &R::queue),
                     column("args", &R::args), column("state", &R::state), column("priority", &R::priority),
                     column("attempt", &R::attempt), column("run_lease", &R::run_lease),
                     column("max_attempts", &R::max_attempts), column("lane_seq", &R::lane_seq),
                     column("enqueue_shard", &R::enqueue_shard), column("run_at", &R::run_at),
                     column("attempted_at", &R::attempted_at), column("finalized_at", &R::finalized_at),
                     column("created_at", &R::created_at), column("unique_key", &R::unique_key),
                     column("unique_states", &R::unique_states), column("payload", &R::payload));
}

// These rows have no lane address: slot, generation, lane sequence and shard are not among the
// columns read.
db::DbResult<DeferredEntry> DeferredEntry::from_row(const db::Row& row) {
  using R = DeferredEntry;
  return read_record<R>(row, column("job_id", &R::job_id), column("kind", &R::kind), column("queue", &R::queue),
                     column("args", &R::args), column("state", &R::state), column("priority", &R::priority),
                     column("attempt", &R::attempt), column("run_lease", &R::run_lease),
                     column("max_attempts", &R::max_attempts), column("run_at", &R::run_at),
                     column("attempted_at", &R::attempted_at), column("finalized_at", &R::finalized_at),
                     column("created_at", &R::created_at), column("unique_key", &R::unique_key),
                     column("unique_states", &R::unique_states), column("payload", &R::payload));
}

// Builds the closing SELECT of a statement whose CTE deleted terminal rows, as in retry_set,
// filling what a narrow row left NULL from its ready row. The LEFT JOIN keeps rows that have no
// ready row. A row with neither source reads as args {}, 25 max attempts, and finalized_at for
// both run_at and created_at. The CTE must expose all done_entries columns used here; the doubled
// braces are fmt's escape for a literal {}.
std::string QueueStorage::select_terminal_rows(std::string_view deleted_cte) const {
  // The rules of terminal_jobs' first branch, so that a deleted row reads
  // exactly as the view showed it. A terminal row may carry the priority its
  // claim aged the job to, so the ready row is found by the job, never by
  // priority.
  return fmt::format(
      "SELECT done.ready_slot, done.ready_generation, done.job_id, done.kind, done.queue, "
      "COALESCE(done.args, ready.args, '{{}}'::jsonb) AS args, done.state, done.priority, done.attempt, "
      "done.run_lease, COALESCE(done.max_attempts, ready.max_attempts, 25::smallint) AS max_attempts, "
      "done.lane_seq, done.enqueue_shard, COALESCE(done.run_at, ready.run_at, done.finalized_at) AS run_at, "
      "COALESCE(done.attempted_at, ready.attempted_at) AS attempted_at, done.finalized_at, "
      "COALESCE(done.created_at, ready.created_at, done.finalized_at) AS created_at, "
      "COALESCE(done.unique_key, ready.unique_key) AS unique_key, "
      "COALESCE(done.unique_states, ready.unique_states) AS unique_states, "
      "COALESCE(done.payload, ready.payload, '{{}}'::jsonb) AS payload "
      "FROM {} AS done LEFT JOIN {} AS ready ON ready.ready_slot = done.ready_slot "
      "AND ready.ready_generation = done.ready_generation AND ready.queue = done.queue "
      "AND ready.enqueue_shard = done.enqueue_shard AND ready.lane_seq = done.lane_seq "
      "AND ready.job_id = done.job_id",
      deleted_cte, qualified("ready_entries"));
}

// The first branch follows the same fallback rules as select_terminal_rows, so a change to one
// belongs in the other. The second unfolds each batch's parallel arrays into one completed row per
// job. Batches hold no args or kind, so that branch uses an inner join: an item without its ready
// row gives no row, while a done row survives without one. A tombstone hides one run only: with
// run_lease 3 marked, the same job under run_lease 4 still shows. The arguments are pasted in as
// SQL text, so they must be relation or CTE names, not values.
std::string QueueStorage::terminal_jobs_of(std::string_view done, std::string_view ready,
                                           std::string_view batches) const {
  // The definition of terminal_jobs, over the given row sets.
  return fmt::format(
      "SELECT d.ready_slot, d.ready_generation, d.job_id, d.kind, d.queue, COALESCE(d.args, r.args, '{{}}'::jsonb) "
      "AS args, d.state, d.priority, d.attempt, d.run_lease, COALESCE(d.max_attempts, r.max_attempts, 25::smallint) "
      "AS max_attempts, d.lane_seq, d.enqueue_shard, COALESCE(d.run_at, r.run_at, d.finalized_at) AS run_at, "
      "COALESCE(d.attempted_at, r.attempted_at) AS attempted_at, d.finalized_at, "
      "COALESCE(d.created_at, r.created_at, d.finalized_at) AS created_at, "
      "COALESCE(d.unique_key, r.unique_key) AS unique_key, COALESCE(d.unique_states, r.unique_states) AS "
      "unique_states, COALESCE(d.payload, r.payload, '{{}}'::jsonb) AS payload "
      "FROM {done} AS d LEFT JOIN {ready} AS r ON r.ready_slot = d.ready_slot "
      "AND r.ready_generation = d.ready_generation AND r.queue = d.queue AND r.enqueue_shard = d.enqueue_shard "
      "AND r.lane_seq = d.lane_seq AND r.job_id = d.job_id "
      "UNION ALL "
      "SELECT b.ready_slot, b.ready_generation, item.job_id, r.kind, b.queue, r.args, "
      "'completed'::qel.job_state AS state, b.priority, item.attempt, item.run_lease, r.max_attempts, "
      "item.lane_seq, b.enqueue_shard, r.run_at, item.attempted_at, b.finalized_at, r.created_at, r.unique_key, "
      "r.unique_states, COALESCE(r.payload, '{{}}'::jsonb) AS payload "
      "FROM {batches} AS b CROSS JOIN LATERAL unnest(b.job_ids, b.run_leases, b.lane_seqs, b.attempts, "
      "b.attempted_ats) WITH ORDINALITY AS item(job_id, run_lease, lane_seq, attempt, attempted_at, item_index) "
      "JOIN {ready} AS r ON r.ready_slot = b.ready_slot AND r.ready_generation = b.ready_generation "
      "AND r.queue = b.queue AND r.enqueue_shard = b.enqueue_shard AND r.lane_seq = item.lane_seq "
      "AND r.job_id = item.job_id "
      "WHERE NOT EXISTS (SELECT 1 FROM {tombstones} AS t WHERE t.ready_slot = b.ready_slot "
      "AND t.ready_generation = b.ready_generation AND t.job_id = item.job_id AND t.run_lease = item.run_lease)",
      fmt::arg("done", done), fmt::arg("ready", ready), fmt::arg("batches", batches),
      fmt::arg("tombstones", qualified("receipt_completion_tombstones")));
}

// Moves the unique claims, writes the rows and then records the counts, as several statements on
// the caller's executor. Nothing here opens a transaction, so the caller must run it inside one
// and roll back on error, or claims, rows and counts can part ways. One from_state covers the
// whole call: jobs leaving different states need separate calls.
ModelResult<void> QueueStorage::insert_done_entries(db::Executor& db, const std::vector<DoneEntry>& entries,
                                                    JobState from_state) const {
  if (entries.empty()) return {};

  for (const DoneEntry& e : entries) {
    QEL_TRY(sync_unique_claim(db, e.job_id, e.unique_key, e.unique_states, from_state, e.state));
  }

  // The ready rows' payloads, to store a terminal payload only where it
  // differs from what the row would read anyway.
  std::map<LaneAddress, RawJson> ready_payloads;
  // If no entry has a payload of its own, the query is skipped and the map stays empty. That is
  // enough, because stored_payload returns NULL for such entries before it looks at the map.
  if (std::any_of(entries.begin(), entries.end(), has_own_payload)) {
    std::vector<std::int32_t> slots;
    std::vector<std::int64_t> generations, lane_seqs;
    std::vector<std::string> queues;
    std::vector<std::int16_t> priorities, shards;
    // Sends the address of every entry, including those without a payload of their own.
    for (const DoneEntry& e : entries) {
      slots.push_back(e.ready_slot);
      generations.push_back(e.ready_generation);
      queues.push_back(e.queue);
      priorities.push_back(e.priority);
      shards.push_back(e.enqueue_shard);
      lane_seqs.push_back(e.lane_seq);
    }
    // The inner join returns nothing for an entry without a ready row at that exact address,
    // priority included. Its absence from the map later means that the payload is stored.
    QEL_TRY_DB_ASSIGN(
        auto result,
        db.query(fmt::format("WITH refs(ready_slot, ready_generation, queue, priority, enqueue_shard, lane_seq) AS ("
                             "SELECT * FROM unnest($1::int[], $2::bigint[], $3::text[], $4::smallint[], "
                             "$5::smallint[], $6::bigint[])) "
                             "SELECT ready.ready_slot, ready.ready_generation, ready.queue, ready.priority, "
                             "ready.enqueue_shard, ready.lane_seq, COALESCE(ready.payload, '{{}}'::jsonb) AS payload "
                             "FROM refs JOIN {} AS ready ON ready.ready_slot = refs.ready_slot "
                             "AND ready.ready_generation = refs.ready_generation AND ready.queue = refs.queue "
                             "AND ready.priority = refs.priority AND ready.enqueue_shard = refs.enqueue_shard "
                             "AND ready.lane_seq = refs.lane_seq",
                             qualified("ready_entries")),
                 db::Params().add(slots).add(generations).add(queues).add(priorities).add(shards).add(lane_seqs)));
    for (int i = 0; i < result.rows(); ++i) {
      const db::Row row = result.row(i);
      // The indexes must match address_of. Generation and lane_seq share a type, as do priority
      // and shard, so a swap would compile and simply make every lookup miss or hit the wrong row.
      LaneAddress key;
      QEL_TRY_DB_ASSIGN(std::get<0>(key), row.get<std::int32_t>("ready_slot"));
      QEL_TRY_DB_ASSIGN(std::get<1>(key), row.get<std::int64_t>("ready_generation"));
      QEL_TRY_DB_ASSIGN(std::get<2>(key), row.get<std::string>("queue"));
      QEL_TRY_DB_ASSIGN(std::get<3>(key), row.get<std::int16_t>("priority"));
      QEL_TRY_DB_ASSIGN(std::get<4>(key), row.get<std::int16_t>("enqueue_shard"));
      QEL_TRY_DB_ASSIGN(std::get<5>(key), row.get<std::int64_t>("lane_seq"));
      QEL_TRY_DB_ASSIGN(auto payload, row.get<RawJson>("payload"));
      // Two entries with one address bring the same key back twice; emplace keeps the first.
      ready_payloads.emplace(std::move(key), std::move(payload));
    }
  }

  // Every writer inserts in lane-key order.
  std::vector<const DoneEntry*> sorted;
  // Holds pointers into entries, which stays unchanged for the whole call, so sorting moves no row
  // data.
  sorted.reserve(entries.size());
  for (const DoneEntry& e : entries) sorted.push_back(&e);
  // The job id comes last, to settle the order of rows that share a lane address.
  std::sort(sorted.begin(), sorted.end(), [](const DoneEntry* a, const DoneEntry* b) {
    return std::tie(a->ready_slot, a->ready_generation, a->queue, a->priority, a->enqueue_shard, a->lane_seq,
                    a->job_id) < std::tie(b->ready_slot, b->ready_generation, b->queue, b->priority, b->enqueue_shard,
                                          b->lane_seq, b->job_id);
  });

  // A leased attempt's row leaves to its ready row what the ready row holds;
  // a row without a ready row (negative lane_seq), or a job that never ran,
  // stores everything.
  const bool from_lease = from_state == JobState::Running || from_state == JobState::WaitingExternal;
  std::vector<const DoneEntry*> narrow, full;
  // Leaving Running with lane_seq 42 gives a narrow row; leaving Running with lane_seq -1, or any
  // state other than Running and WaitingExternal, gives a full one. Walking the sorted list keeps
  // both groups in lane-key order.
  for (const DoneEntry* e : sorted) (from_lease && e->lane_seq >= 0 ? narrow : full).push_back(e);

  // NULL unless the row has a payload of its own that its ready row lacks.
  auto stored_payload = [&](const DoneEntry& e) -> std::optional<std::string> {
    if (!has_own_payload(e)) return std::nullopt;
    auto ready = ready_payloads.find(address_of(e));
    // With {"a":1} in the ready row, an entry carrying {"a":1} stores NULL and reads the same
    // value back, while {"a":2} is stored. When no ready payload was found, the entry's own text
    // is stored, so it is not lost.
    if (ready != ready_payloads.end() && raw_json::equal(e.payload, ready->second)) return std::nullopt;
    return e.payload.text();
  };

  const std::string table = qualified("done_entries");
  // The flag picks the column list and must fit the group: rows without a ready row written as
  // narrow would lose their args and times, and readers would show the defaults instead.
  QEL_TRY(insert_rows(db, table, narrow, false, stored_payload));
  QEL_TRY(insert_rows(db, table, full, true, stored_payload));

  TerminalDeltas deltas;
  for (const DoneEntry& e : entries) {
    // Counts narrow and full rows alike, so three entries with one key give a single +3. The key
    // is built from the same fields as in terminal_delta_keys, which lets a later removal of the
    // row land its -1 on the same key.
    deltas[TerminalDeltaKey{e.queue, e.ready_generation, e.ready_slot, e.priority, e.enqueue_shard,
                            counter_bucket(e.job_id)}] += 1;
  }
  return record_terminal_deltas(db, deltas);
}

}  // namespace qel::queue_storage
