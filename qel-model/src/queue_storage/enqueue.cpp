// Enqueue into the ready ring: one reservation of lane sequences per
// (queue, priority) group, then one statement for all ready rows and one for
// all segments.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "db/binary_copy.h"
#include "queue_storage/internal/queue_storage.h"
#include "queue_storage/raw_json.h"
#include "queue_storage/internal/unnest_rows.h"

namespace qel::queue_storage {
namespace {

// A job with what the substrate decided for it.
struct Placed {
  std::size_t job;  // index into the caller's list
  std::int16_t enqueue_shard;
  std::int64_t lane_seq;
};

// Empty payloads are stored as NULL; readers take NULL as {}.
std::optional<std::string> stored_payload(RawJson&& payload) {
  if (raw_json::is_null(payload) || raw_json::is_empty_object(payload)) return std::nullopt;
  return std::move(payload).into_text();
}

// From this many rows on, ready rows are streamed in COPY's binary form:
// no array literal of every value is built, quoted and parsed, and the
// server fills its pages in batches. Fewer rows go in one INSERT, which
// costs one round trip where COPY costs two.
constexpr std::size_t kCopiedRows = 1000;

// The columns of a ready row as both writers give them.
constexpr std::string_view kReadyColumns =
    "ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt, run_lease, max_attempts, lane_seq, "
    "enqueue_shard, run_at, attempted_at, created_at, unique_key, unique_states, payload";

ModelResult<void> insert_ready_rows(db::Executor& db, const std::string& table, const RingPosition& ring,
                                    std::vector<NewReadyEntry>& jobs, const std::vector<Placed>& placed) {
  const std::size_t n = placed.size();
  std::vector<std::int64_t> job_ids, run_leases, lane_seqs;
  std::vector<std::string> kinds, queues;
  std::vector<std::optional<std::string>> args, payloads, unique_states;
  std::vector<std::int16_t> priorities, attempts, max_attempts, shards;
  std::vector<Timestamp> run_ats, created_ats;
  std::vector<std::optional<Timestamp>> attempted_ats;
  std::vector<std::optional<db::Bytes>> unique_keys;
  for (auto* column : {&job_ids, &run_leases, &lane_seqs}) column->reserve(n);
  for (auto* column : {&kinds, &queues}) column->reserve(n);
  for (auto* column : {&args, &payloads, &unique_states}) column->reserve(n);
  for (auto* column : {&priorities, &attempts, &max_attempts, &shards}) column->reserve(n);
  for (auto* column : {&run_ats, &created_ats}) column->reserve(n);
  attempted_ats.reserve(n);
  unique_keys.reserve(n);
  for (const Placed& row : placed) {
    NewReadyEntry& job = jobs[row.job];
    job_ids.push_back(job.job_id);
    kinds.push_back(std::move(job.kind));
    queues.push_back(std::move(job.queue));
    args.push_back(std::move(job.args).into_text());
    priorities.push_back(job.priority);
    attempts.push_back(job.attempt);
    run_leases.push_back(job.run_lease);
    max_attempts.push_back(job.max_attempts);
    lane_seqs.push_back(row.lane_seq);
    shards.push_back(row.enqueue_shard);
    run_ats.push_back(job.run_at);
    attempted_ats.push_back(job.attempted_at);
    created_ats.push_back(job.created_at);
    unique_keys.push_back(std::move(job.unique_key));
    unique_states.push_back(std::move(job.unique_states));
    payloads.push_back(stored_payload(std::move(job.payload)));
  }
  UnnestRows ready(n);
  ready.constant(ring.slot).constant(ring.generation);
  ready.column(job_ids).column(kinds).column(queues).text_column(args, "jsonb").column(priorities);
  ready.column(attempts).column(run_leases).column(max_attempts).column(lane_seqs).column(shards).column(run_ats);
  ready.column(attempted_ats).column(created_ats).column(unique_keys).column(unique_states);
  ready.text_column(payloads, "jsonb");
  QEL_TRY_DB(db.execute(fmt::format("INSERT INTO {} ({}) {}", table, kReadyColumns, ready.select()), ready.params()));
  return {};
}

// What a chunk of COPY data grows to before it is sent: a few hundred rows,
// small enough to stay in cache while the server reads the previous one.
constexpr std::size_t kCopyChunkBytes = 128 * 1024;

ModelResult<void> copy_ready_rows(db::Executor& db, const std::string& table, const RingPosition& ring,
                                  std::vector<NewReadyEntry>& jobs, const std::vector<Placed>& placed) {
  std::size_t next = 0;
  auto fill = [&](std::string& chunk) -> db::DbResult<bool> {
    db::BinaryCopyRows out(chunk);
    if (next == 0) out.header();
    for (; next < placed.size() && chunk.size() < kCopyChunkBytes; ++next) {
      const Placed& row = placed[next];
      NewReadyEntry& job = jobs[row.job];
      // As a statement parameter would be, a text that cannot be stored is
      // refused here rather than cut short or left to the server.
      for (const std::string* text : {&job.kind, &job.queue, job.unique_states ? &*job.unique_states : nullptr}) {
        if (text && text->find('\0') != std::string::npos) {
          return Err{db::DbError::make(db::DbError::Kind::Protocol, "a text value contains a NUL character")};
        }
      }
      out.row(18);  // the columns of kReadyColumns, in order
      out.value(ring.slot);
      out.value(ring.generation);
      out.value(job.job_id);
      out.value(job.kind);
      out.value(job.queue);
      out.jsonb(job.args.text());
      out.value(job.priority);
      out.value(job.attempt);
      out.value(job.run_lease);
      out.value(job.max_attempts);
      out.value(row.lane_seq);
      out.value(row.enqueue_shard);
      out.value(job.run_at);
      out.value(job.attempted_at);
      out.value(job.created_at);
      out.value(job.unique_key);
      out.value(job.unique_states);
      if (auto payload = stored_payload(std::move(job.payload))) {
        out.jsonb(*payload);
      } else {
        out.null();
      }
    }
    if (next < placed.size()) return true;
    out.trailer();
    return false;
  };
  QEL_TRY_DB(db.copy_from(fmt::format("COPY {} ({}) FROM STDIN (FORMAT binary)", table, kReadyColumns), fill));
  return {};
}

}  // namespace

ModelResult<std::int16_t> QueueStorage::enqueue_shards(db::Executor& db, const std::string& queue) const {
  {
    std::lock_guard lock(caches_->shards_mu);
    auto it = caches_->enqueue_shards_cache.find(queue);
    if (it != caches_->enqueue_shards_cache.end()) return it->second;
  }
  QEL_TRY_DB_ASSIGN(const auto count,
                    db.query_scalar<std::int16_t>(
                        "SELECT COALESCE(MAX(enqueue_shards), 1)::smallint FROM qel.queue_meta WHERE queue = $1",
                        db::Params().add(queue)));
  const std::int16_t shards = std::max<std::int16_t>(count, 1);
  std::lock_guard lock(caches_->shards_mu);
  caches_->enqueue_shards_cache.emplace(queue, shards);
  return shards;
}

ModelResult<RingPosition> QueueStorage::ring_state(db::Executor& db) const {
  QEL_TRY_DB_ASSIGN(auto result, db.query(fmt::format("SELECT current_slot, generation FROM {} WHERE singleton = TRUE",
                                                      qualified("queue_ring_state"))));
  QEL_TRY_DB_ASSIGN(auto row, result.first());
  RingPosition position;
  QEL_TRY_DB_ASSIGN(position.slot, row.get<std::int32_t>("current_slot"));
  QEL_TRY_DB_ASSIGN(position.generation, row.get<std::int64_t>("generation"));
  return position;
}

ModelResult<std::int64_t> QueueStorage::enqueue_jobs(db::Executor& db, std::vector<NewReadyEntry> jobs,
                                                     JobState previous_state) const {
  if (jobs.empty()) return std::int64_t{0};

  // Held until the caller's commit, as the SQL producers hold it: an engine
  // change waits for these jobs to land where they were routed.
  QEL_TRY_DB(db.query("SELECT pg_advisory_xact_lock_shared(hashtextextended('qel.storage_transition.routing', 0))"));

  // Groups in ascending (queue, priority) order, list order inside a group,
  // so that concurrent producers reserve lanes in one order.
  std::vector<std::size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (int c = jobs[a].queue.compare(jobs[b].queue); c != 0) return c < 0;
    return jobs[a].priority < jobs[b].priority;
  });

  const std::string reserve_sql = fmt::format(
      "SELECT {}.reserve_enqueue_seq($1, $2, $3, $4) AS first_lane_seq FROM {} "
      "WHERE queue = $1 AND priority = $2 AND enqueue_shard = $3",
      sql_schema_, qualified("queue_enqueue_heads"));

  std::vector<Placed> placed;
  placed.reserve(jobs.size());
  for (std::size_t begin = 0; begin < order.size();) {
    const NewReadyEntry& head = jobs[order[begin]];
    std::size_t end = begin + 1;
    while (end < order.size() && jobs[order[end]].queue == head.queue && jobs[order[end]].priority == head.priority) {
      ++end;
    }
    const auto group_size = static_cast<std::int64_t>(end - begin);

    QEL_TRY_ASSIGN(const std::int16_t shards, enqueue_shards(db, head.queue));
    const std::int16_t shard =
        shards < 2
            ? std::int16_t{0}
            : static_cast<std::int16_t>(caches_->enqueue_shard_cursor.fetch_add(1, std::memory_order_relaxed) % shards);
    QEL_TRY(ensure_lane(db, head.queue, head.priority, shard));

    const auto reserve_params = db::Params().add(head.queue).add(head.priority).add(shard).add(group_size);
    QEL_TRY_DB_ASSIGN(auto reserved, db.query(reserve_sql, reserve_params));
    if (reserved.empty()) {
      // The head row went away although the cache vouched for the lane.
      forget_lane(LaneKey{head.queue, head.priority, shard});
      QEL_TRY(create_lane(db, head.queue, head.priority, shard));
      QEL_TRY_DB_ASSIGN(reserved, db.query(reserve_sql, reserve_params));
    }
    QEL_TRY_DB_ASSIGN(auto first_row, reserved.first());
    QEL_TRY_DB_ASSIGN(const auto first_lane_seq, first_row.get<std::int64_t>("first_lane_seq"));

    for (std::size_t i = begin; i < end; ++i) {
      const NewReadyEntry& job = jobs[order[i]];
      QEL_TRY(
          sync_unique_claim(db, job.job_id, job.unique_key, job.unique_states, previous_state, JobState::Available));
      placed.push_back({order[i], shard, first_lane_seq + static_cast<std::int64_t>(i - begin)});
    }
    begin = end;
  }

  QEL_TRY_ASSIGN(const RingPosition ring, ring_state(db));

  // A segment is a run of one lane with consecutive lane sequences and one
  // run_at, so that claim-time aging stays exact inside it. Found before the
  // rows are written, which takes their texts.
  std::vector<std::string> segment_queues;
  std::vector<std::int16_t> segment_priorities, segment_shards;
  std::vector<std::int64_t> firsts, nexts;
  std::vector<Timestamp> segment_run_ats;
  for (const Placed& row : placed) {
    const NewReadyEntry& job = jobs[row.job];
    if (!firsts.empty() && segment_queues.back() == job.queue && segment_priorities.back() == job.priority &&
        segment_shards.back() == row.enqueue_shard && segment_run_ats.back() == job.run_at &&
        nexts.back() == row.lane_seq) {
      nexts.back() = row.lane_seq + 1;
      continue;
    }
    segment_queues.push_back(job.queue);
    segment_priorities.push_back(job.priority);
    segment_shards.push_back(row.enqueue_shard);
    firsts.push_back(row.lane_seq);
    nexts.push_back(row.lane_seq + 1);
    segment_run_ats.push_back(job.run_at);
  }

  // The list is the caller's to give away: its texts move into the rows.
  const std::string table = qualified("ready_entries");
  if (placed.size() >= kCopiedRows) {
    QEL_TRY(copy_ready_rows(db, table, ring, jobs, placed));
  } else {
    QEL_TRY(insert_ready_rows(db, table, ring, jobs, placed));
  }

  UnnestRows segments(firsts.size());
  segments.constant(ring.slot).constant(ring.generation);
  segments.column(segment_queues).column(segment_priorities).column(segment_shards).column(firsts).column(nexts);
  segments.column(segment_run_ats);
  QEL_TRY_DB(db.execute(
      fmt::format(
          "INSERT INTO {} (ready_slot, ready_generation, queue, priority, enqueue_shard, first_lane_seq, "
          "next_lane_seq, first_run_at) {} "
          "ON CONFLICT (ready_slot, ready_generation, queue, priority, enqueue_shard, first_lane_seq) DO NOTHING",
          qualified("ready_segments"), segments.select()),
      segments.params()));

  return static_cast<std::int64_t>(jobs.size());
}

}  // namespace qel::queue_storage
