/*
 * Keeps batch operations as rows and answers which jobs one would touch. The record half (get,
 * list, submit, cancel, prune) runs one statement per call on qel.batch_operations and decodes the
 * returned rows. The candidate half (preview, count_candidates, candidate_page) goes through
 * on_sources, which turns a routing decision into a Sources value that count_on and page_on then
 * query. Both sources share one parameter list from filter_params, so the placeholders $1 to $7
 * must keep their meaning in both condition texts. The overloads taking a pool borrow a session
 * and forward to the executor versions.
 */
#include "batch_operations/service.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <limits>
#include <optional>

#include "admin/canonical_jobs.h"
#include "pooled_session.h"
#include "queue_storage/internal/queue_storage.h"
#include "routing/routing.h"

namespace qel::batch_operations {
namespace {

using queue_storage::QueueStorage;

constexpr std::int64_t kDefaultListLimit = 100;
constexpr std::int64_t kMaxListLimit = 1000;

// Conditions for the canonical source, which also holds jobs in other states, hence the fixed
// state list up front. A null parameter switches its condition off, and the casts give such a null
// a type. An empty id array is not null, so id = ANY($5) is false for every row and nothing
// matches. The creation range is half open: $6 is included, $7 is not. The text ends inside the
// WHERE clause so that callers can append further AND terms.
constexpr const char* kCanonicalConditions =
    " WHERE state IN ('available', 'scheduled')"
    " AND ($1::qel.job_state IS NULL OR state = $1)"
    " AND ($2::text IS NULL OR kind = $2)"
    " AND ($3::text IS NULL OR queue = $3)"
    " AND ($4::text IS NULL OR tags @> ARRAY[$4]::text[])"
    " AND ($5::bigint[] IS NULL OR id = ANY($5))"
    " AND ($6::timestamptz IS NULL OR created_at >= $6)"
    " AND ($7::timestamptz IS NULL OR created_at < $7)";

// The same seven placeholders in the same order, applied to the candidates CTE. No state list is
// needed, as the CTE yields just available and scheduled rows. Tags are read from the payload's
// JSON here; a payload without a "tags" member gives an empty array, which fails a tag condition.
constexpr const char* kQueueStorageConditions =
    " WHERE ($1::qel.job_state IS NULL OR state = $1)"
    " AND ($2::text IS NULL OR kind = $2)"
    " AND ($3::text IS NULL OR queue = $3)"
    " AND ($4::text IS NULL OR COALESCE(ARRAY(SELECT jsonb_array_elements_text(payload->'tags')),"
    " ARRAY[]::text[]) @> ARRAY[$4]::text[])"
    " AND ($5::bigint[] IS NULL OR id = ANY($5))"
    " AND ($6::timestamptz IS NULL OR created_at >= $6)"
    " AND ($7::timestamptz IS NULL OR created_at < $7)";

// The jobs no worker has claimed yet: ready entries at or beyond their lane's
// claim cursor without a tombstone, and scheduled deferred jobs.
std::string candidates_cte(const QueueStorage& qs) {
  // A lane is a queue, priority and enqueue shard. If the next value of its claim sequence is 5,
  // entry 4 is already claimed while 5 and later are still candidates. A tombstone hides an entry
  // when slot and generation match too, not on the lane position alone. Ready entries get the
  // literal state 'available' so that both halves of the union have the columns the filter
  // conditions name. The text ends in a space because the caller appends its own SELECT.
  return "WITH candidates AS ("
         " SELECT ready.job_id AS id, ready.kind, ready.queue, 'available'::qel.job_state AS state,"
         " ready.created_at, COALESCE(ready.payload, '{}'::jsonb) AS payload"
         " FROM " + qs.qualified("ready_entries") + " AS ready"
         " JOIN " + qs.qualified("queue_claim_heads") + " AS claims"
         " ON claims.queue = ready.queue AND claims.priority = ready.priority"
         " AND claims.enqueue_shard = ready.enqueue_shard"
         " WHERE ready.lane_seq >= " + qs.qualified("sequence_next_value") + "(claims.seq_name)"
         " AND NOT EXISTS ("
         " SELECT 1 FROM " + qs.qualified("ready_tombstones") + " AS tomb"
         " WHERE tomb.queue = ready.queue AND tomb.priority = ready.priority"
         " AND tomb.enqueue_shard = ready.enqueue_shard AND tomb.lane_seq = ready.lane_seq"
         " AND tomb.ready_slot = ready.ready_slot AND tomb.ready_generation = ready.ready_generation)"
         " UNION ALL"
         " SELECT deferred.job_id AS id, deferred.kind, deferred.queue, deferred.state,"
         " deferred.created_at, COALESCE(deferred.payload, '{}'::jsonb) AS payload"
         " FROM " + qs.qualified("deferred_jobs") + " AS deferred"
         " WHERE deferred.state = 'scheduled') ";
}

// $1..$7 from the filter, then the window and what follows it.
db::Params filter_params(const BatchOperationFilter& f) {
  // The order of the add calls is the placeholder numbering: state, kind, queue, tag, ids, then
  // the two creation bounds. Reordering them here means renumbering both condition texts, and
  // callers rely on the next free number being $8.
  db::Params p;
  // An absent state is still bound under the job state type's name, as a null of that type.
  p.add(f.state ? job_state::bind(*f.state) : db::NamedTypeValue{std::string(kJobStateTypeName), std::nullopt});
  p.add(f.kind).add(f.queue).add(f.tag);
  if (f.ids) {
    // A present but empty list is bound as an empty array, which selects nothing, whereas the null
    // array below lifts the condition.
    p.add(*f.ids);
  } else {
    p.add_null(db::oid::kInt8Array);
  }
  p.add(f.created_at_gte).add(f.created_at_lt);
  return p;
}

// Candidates are available or scheduled jobs, so a filter on another state could select none; it
// is refused here instead of being recorded or previewed as an empty selection. An absent state
// passes and covers both.
ModelResult<void> check_state_filter(const BatchOperationFilter& filter, const BatchOperationSpec& spec) {
  if (filter.state && *filter.state != JobState::Available && *filter.state != JobState::Scheduled) {
    return Err{ModelError::Validation{std::string(as_str(spec.kind())) +
                                      " only supports available or scheduled state filters"}};
  }
  return {};
}

ModelResult<BatchOperation> read_operation(const db::Row& row) {
  QEL_TRY_DB_ASSIGN(auto op, BatchOperation::from_row(row));
  return op;
}

// Rows keep the order of the result. One row that cannot be decoded fails the whole call, so a
// partial list is not returned.
ModelResult<std::vector<BatchOperation>> read_operations(const db::QueryResult& result) {
  std::vector<BatchOperation> out;
  out.reserve(static_cast<size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_ASSIGN(auto op, read_operation(result.row(i)));
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

Json BatchOperationPreview::to_json() const {
  Json out = Json::object();
  out["total_matched"] = total_matched;
  Json rows = Json::array();
  for (const auto& job : sample) rows.push_back(job.to_json());
  out["sample"] = std::move(rows);
  return out;
}

std::string BatchOperationPreview::serialize_pretty() const { return dump_pretty(to_json()); }

ModelResult<BatchOperation> get(db::Executor& db, const db::Uuid& id) {
  QEL_TRY_DB_ASSIGN(auto result, db.query("SELECT * FROM qel.batch_operations WHERE id = $1", db::Params().add(id)));
  if (result.empty()) {
    return Err{ModelError::Validation{"batch operation not found: " + boost::uuids::to_string(id)}};
  }
  return read_operation(result.row(0));
}

ModelResult<std::vector<BatchOperation>> list(db::Executor& db, std::optional<BatchOperationState> state,
                                              std::optional<std::int64_t> limit) {
  // A limit of 0 or -5 becomes 1 and 5000 becomes 1000; out-of-range values are adjusted, not
  // refused.
  const std::int64_t effective = limit ? std::clamp<std::int64_t>(*limit, 1, kMaxListLimit) : kDefaultListLimit;
  db::Params p;
  p.add(state ? std::optional<std::string>(as_str(*state)) : std::nullopt).add(effective);
  QEL_TRY_DB_ASSIGN(auto result, db.query("SELECT * FROM qel.batch_operations"
                                          " WHERE ($1::text IS NULL OR state = $1)"
                                          " ORDER BY submitted_at DESC LIMIT $2",
                                          p));
  return read_operations(result);
}

ModelResult<BatchOperation> submit(db::Executor& db, const BatchOperationFilter& filter,
                                   const BatchOperationSpec& spec, const std::optional<std::string>& submitted_by,
                                   bool allow_all) {
  QEL_TRY(spec.validate());
  QEL_TRY(check_state_filter(filter, spec));
  // A filter whose sole member is an empty id list is also refused here, although in SQL it would
  // match no job. With allow_all it is recorded as given.
  if (!allow_all && filter.selects_nothing_in_particular()) {
    return Err{ModelError::Validation{"batch operation requires a filter or allow_all=true"}};
  }
  // A generator must not be used by two threads at once, so each thread keeps its own and needs no
  // lock.
  static thread_local boost::uuids::random_generator generate;
  const db::Uuid id = generate();
  db::Params p;
  p.add(id).add(as_str(spec.kind())).add(filter.to_json()).add(spec.to_json()).add(submitted_by);
  // RETURNING * hands back the stored row, so the result carries the values the database filled in
  // for columns the insert does not list.
  QEL_TRY_DB_ASSIGN(auto result,
                    db.query("INSERT INTO qel.batch_operations (id, op_kind, filter, spec, state, submitted_by)"
                             " VALUES ($1, $2, $3, $4, 'pending', $5) RETURNING *",
                             p));
  QEL_TRY_DB_ASSIGN(auto row, result.first());
  return read_operation(row);
}

namespace {

// Where the candidates are: the canonical jobs (a FROM item: the view
// qel.jobs, or during a mixed transition the canonical tables, which the
// view no longer shows) and a substrate, either or both.
struct Sources {
  // Spliced into the SQL text as a FROM item, not bound as a parameter, so it must come from the
  // program itself, as it does in on_sources.
  std::optional<std::string> canonical;
  // Borrowed from the routing callback and not owned; null when queue storage is not to be read.
  const QueueStorage* substrate = nullptr;
};

// Runs `read(db, sources)` on the sources of one routing decision. During a
// mixed transition they are both engines: the canonical tables still hold
// the jobs enqueued before it, and ids are unique across the two.
template <class Read>
auto on_sources(db::Executor& db, Read read) {
  // The three callbacks stand for canonical only, queue storage only, and both at once. They must
  // return the same type, which holds because all of them call the same `read`.
  return routing::on_engine(
      db, [&](db::Executor& x) { return read(x, Sources{std::string("qel.jobs"), nullptr}); },
      [&](db::Executor& x, const QueueStorage& qs) { return read(x, Sources{std::nullopt, &qs}); },
      [&](db::Executor& x, const QueueStorage& qs) { return read(x, Sources{admin::canonical_jobs(), &qs}); });
}

// Adds up one count per source: 3 canonical jobs and 4 in queue storage give 7. Nothing is counted
// twice because ids do not overlap between the two. These are separate statements, so jobs may
// move between them unless the caller's transaction holds a snapshot.
ModelResult<std::int64_t> count_on(db::Executor& db, const Sources& sources, const BatchOperationFilter& filter,
                                   std::optional<std::int64_t> after_job_id, std::optional<std::int64_t> max_job_id) {
  // Continues the numbering after the filter's seven parameters. A null bound is open, so a count
  // can cover all ids.
  constexpr const char* kBounds = " AND ($8::bigint IS NULL OR id > $8) AND ($9::bigint IS NULL OR id <= $9)";
  auto p = filter_params(filter);
  p.add(after_job_id).add(max_job_id);
  std::int64_t total = 0;
  if (sources.canonical) {
    QEL_TRY_DB_ASSIGN(auto count, db.query_scalar<std::int64_t>("SELECT count(*)::bigint FROM " + *sources.canonical +
                                                                    kCanonicalConditions + kBounds,
                                                                p));
    total += count;
  }
  if (sources.substrate) {
    QEL_TRY_DB_ASSIGN(auto count, db.query_scalar<std::int64_t>(candidates_cte(*sources.substrate) +
                                                                    "SELECT count(*)::bigint FROM candidates" +
                                                                    kQueueStorageConditions + kBounds,
                                                                p));
    total += count;
  }
  return total;
}

ModelResult<std::vector<JobRow>> page_on(db::Executor& db, const Sources& sources, const BatchOperationFilter& filter,
                                         std::int64_t after_job_id, std::int64_t max_job_id, std::int64_t limit) {
  // Zero and negative limits become 1, which also keeps a negative number out of the SQL LIMIT.
  const std::int64_t effective = std::max<std::int64_t>(limit, 1);
  auto p = filter_params(filter);
  p.add(after_job_id).add(max_job_id).add(effective);
  constexpr const char* kWindow = " AND id > $8 AND id <= $9 ORDER BY id ASC LIMIT $10";

  std::vector<JobRow> page;
  if (sources.canonical) {
    // The canonical source supplies whole job rows, so these are decoded directly and need no
    // second lookup.
    QEL_TRY_DB_ASSIGN(auto result,
                      db.query("SELECT * FROM " + *sources.canonical + kCanonicalConditions + kWindow, p));
    for (int i = 0; i < result.rows(); ++i) {
      QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(result.row(i)));
      page.push_back(std::move(job));
    }
  }
  if (sources.substrate) {
    const QueueStorage& qs = *sources.substrate;
    // The CTE carries just the columns needed for filtering, not a full job, so this statement
    // fetches ids alone.
    QEL_TRY_DB_ASSIGN(auto ids, db.query(candidates_cte(qs) + "SELECT id FROM candidates" + kQueueStorageConditions +
                                             kWindow,
                                         p));
    std::vector<std::int64_t> candidate_ids;
    for (int i = 0; i < ids.rows(); ++i) {
      QEL_TRY_DB_ASSIGN(auto id, ids.row(i).get<std::int64_t>("id"));
      candidate_ids.push_back(id);
    }
    // Each candidate is looked up again where it lives now, as the engine
    // finds a job: a job claimed since the id statement reads as running and
    // drops out, one gone meanwhile is skipped.
    for (const std::int64_t id : candidate_ids) {
      // One lookup per candidate, at most `effective` of them. An error in any lookup ends the
      // call, while an empty result merely skips that id.
      QEL_TRY_ASSIGN(auto job, qs.find_job(db, id));
      if (job && filter.matches(*job, after_job_id, max_job_id)) page.push_back(std::move(*job));
    }
  }
  // Each source gave its lowest ids in the window; together, the lowest of
  // both are the first `effective` of their union.
  std::stable_sort(page.begin(), page.end(), [](const JobRow& a, const JobRow& b) { return a.id < b.id; });
  // With a limit of 10, two sources can deliver 20 rows; after the sort the 10 lowest ids stay.
  if (page.size() > static_cast<std::size_t>(effective)) page.resize(static_cast<std::size_t>(effective));
  return page;
}

}  // namespace

// The count and the sample read the engines of one decision.
ModelResult<BatchOperationPreview> preview(db::Executor& db, const BatchOperationFilter& filter,
                                           const BatchOperationSpec& spec) {
  // Both checks come before routing, so a refused request reads no jobs.
  QEL_TRY(spec.validate());
  QEL_TRY(check_state_filter(filter, spec));
  return on_sources(db, [&](db::Executor& x, const Sources& sources) -> ModelResult<BatchOperationPreview> {
    BatchOperationPreview out;
    // Counted without id bounds and by a statement separate from the sample's, so the total and
    // the sample can differ slightly while jobs are being claimed.
    QEL_TRY_ASSIGN(out.total_matched, count_on(x, sources, filter, std::nullopt, std::nullopt));
    // The window needs real bounds here, so 0 and the largest 64-bit value stand in for an open
    // one; ids are taken to be positive.
    QEL_TRY_ASSIGN(out.sample,
                   page_on(x, sources, filter, 0, std::numeric_limits<std::int64_t>::max(), kPreviewSampleSize));
    return out;
  });
}

ModelResult<std::int64_t> count_candidates(db::Executor& db, const BatchOperationFilter& filter,
                                           std::optional<std::int64_t> after_job_id,
                                           std::optional<std::int64_t> max_job_id) {
  // No state-filter check is made on this path: a filter for, say, running jobs simply counts 0.
  return on_sources(db, [&](db::Executor& x, const Sources& sources) {
    return count_on(x, sources, filter, after_job_id, max_job_id);
  });
}

ModelResult<std::vector<JobRow>> candidate_page(db::Executor& db, const BatchOperationFilter& filter,
                                                std::int64_t after_job_id, std::int64_t max_job_id,
                                                std::int64_t limit) {
  // The window excludes its lower end and includes its upper: after 100 up to 105 covers ids 101
  // to 105, and equal bounds give an empty page.
  return on_sources(db, [&](db::Executor& x, const Sources& sources) {
    return page_on(x, sources, filter, after_job_id, max_job_id, limit);
  });
}

ModelResult<BatchOperation> cancel(db::Executor& db, const db::Uuid& id) {
  // Test and change are one statement, so a state change by the runner cannot slip in between.
  // Even a pending operation goes to 'cancelling' rather than straight to 'cancelled', and a
  // second cancel finds no eligible row and is refused.
  QEL_TRY_DB_ASSIGN(auto result, db.query("UPDATE qel.batch_operations"
                                          " SET state = 'cancelling', updated_at = clock_timestamp()"
                                          " WHERE id = $1 AND state IN ('pending', 'scanning', 'running')"
                                          " RETURNING *",
                                          db::Params().add(id)));
  if (result.empty()) {
    return Err{ModelError::Validation{"batch operation cannot be cancelled: " + boost::uuids::to_string(id)}};
  }
  return read_operation(result.row(0));
}

ModelResult<std::uint64_t> prune(db::Executor& db, Timestamp before, std::int64_t limit) {
  // A limit of 0 does not mean "delete nothing": it is raised to 1, so one eligible row can still
  // go.
  const std::int64_t effective = std::max<std::int64_t>(limit, 1);
  // PostgreSQL's DELETE takes no ORDER BY or LIMIT, so the subquery picks the rows. The time
  // comparison is strict: an operation finalized exactly at `before` stays. The number of deleted
  // rows is returned.
  QEL_TRY_DB_ASSIGN(auto deleted, db.execute("DELETE FROM qel.batch_operations WHERE id IN ("
                                             " SELECT id FROM qel.batch_operations"
                                             " WHERE finalized_at IS NOT NULL AND finalized_at < $1"
                                             " AND state IN ('completed', 'cancelled', 'failed')"
                                             " ORDER BY finalized_at ASC LIMIT $2)",
                                             db::Params().add(before).add(effective)));
  return deleted;
}

ModelResult<BatchOperation> get(db::Pool& pool, const db::Uuid& id) {
  // The lambda's parameter is an Executor, so the inner call resolves to the executor overload and
  // does not recurse; the other pool overloads work the same way.
  return on_pooled_session(pool, [&](db::Executor& db) { return get(db, id); });
}

ModelResult<std::vector<BatchOperation>> list(db::Pool& pool, std::optional<BatchOperationState> state,
                                              std::optional<std::int64_t> limit) {
  return on_pooled_session(pool, [&](db::Executor& db) { return list(db, state, limit); });
}

ModelResult<BatchOperation> submit(db::Pool& pool, const BatchOperationFilter& filter, const BatchOperationSpec& spec,
                                   const std::optional<std::string>& submitted_by, bool allow_all) {
  // The session is borrowed first, so even a submission that fails validation passes through the
  // pool.
  return on_pooled_session(pool, [&](db::Executor& db) { return submit(db, filter, spec, submitted_by, allow_all); });
}

ModelResult<BatchOperationPreview> preview(db::Pool& pool, const BatchOperationFilter& filter,
                                           const BatchOperationSpec& spec) {
  // The count, the sample and the per-job lookups of one preview share this single session.
  return on_pooled_session(pool, [&](db::Executor& db) { return preview(db, filter, spec); });
}

ModelResult<BatchOperation> cancel(db::Pool& pool, const db::Uuid& id) {
  return on_pooled_session(pool, [&](db::Executor& db) { return cancel(db, id); });
}

}  // namespace qel::batch_operations
