#!/usr/bin/env bash
# A lookup by id through qel.jobs in queue storage, on tables that were never
# analyzed, finds the job through the job-id indexes: the view through the
# job-id indexes of the ready, deferred, terminal and dead-letter rows, and
# the statements it runs for the job (seen through auto_explain) through the
# job-id indexes and, for compact claim and completion batches, through the
# lane-span indexes at the job's ready row. No relation is read whole and no
# join runs over whole batches.
#
#   jobs_view_lookup_plans.sh DATABASE_URL
set -euo pipefail
url=${1:?usage: jobs_view_lookup_plans.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)

q() { psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

q -f "$here/../fixtures/worker.sql" >/dev/null
q -f "$here/fixtures/enter_queue_storage.sql" >/dev/null
q -f "$here/fixtures/without_autovacuum.sql" >/dev/null
q >/dev/null <<'SQL'
-- The install analyzed the empty slot partitions; a truncation takes their
-- statistics away again, as it would on any installation.
DO $$
DECLARE
    r RECORD;
BEGIN
    FOR r IN SELECT relname FROM pg_class
             WHERE relnamespace = 'qel'::regnamespace AND relkind = 'r' AND relispartition LOOP
        EXECUTE format('TRUNCATE qel.%I', r.relname);
    END LOOP;
END
$$;

-- 16 lanes of 200 jobs; every lane claimed in batches of 10 up to half,
-- the first 60 of each lane completed the compact way.
SELECT qel_test.enqueue('qel', 'plans', 'job', jsonb_build_object('n', g), p_count => 100,
                        p_shard => (g % 16)::smallint)
FROM generate_series(0, 31) AS g;
CREATE TABLE qel_test.claimed AS SELECT * FROM qel_test.claimed_shape WITH NO DATA;
DO $$
BEGIN
    FOR i IN 1 .. 160 LOOP
        INSERT INTO qel_test.claimed SELECT * FROM qel_test.claim('qel', 'plans', 10);
    END LOOP;
END
$$;
INSERT INTO qel.receipt_completion_batches
    (ready_slot, ready_generation, claim_slot, queue, priority, enqueue_shard, completed_count,
     job_ids, run_leases, lane_seqs, attempts, attempted_ats)
SELECT ready_slot, ready_generation, claim_slot, queue, lane_priority, enqueue_shard, count(*),
       array_agg(job_id ORDER BY lane_seq), array_agg(run_lease ORDER BY lane_seq),
       array_agg(lane_seq ORDER BY lane_seq), array_agg(attempt ORDER BY lane_seq),
       array_agg(clock_timestamp() ORDER BY lane_seq)
  FROM qel_test.claimed WHERE lane_seq <= 60 GROUP BY claim_batch_id, ready_slot, ready_generation, claim_slot, queue,
                                             lane_priority, enqueue_shard;
INSERT INTO qel.lease_claim_closure_batches
    (claim_slot, ready_slot, ready_generation, outcome, closed_count, receipt_ids, receipt_ranges)
SELECT claim_slot, ready_slot, ready_generation, 'completed', count(*), array_agg(receipt_id ORDER BY receipt_id),
       range_agg(int8range(receipt_id, receipt_id + 1))
  FROM qel_test.claimed WHERE lane_seq <= 60 GROUP BY claim_batch_id, claim_slot, ready_slot, ready_generation;
SQL

[ "$(q -c "SELECT count(*) FROM pg_stats WHERE schemaname = 'qel'")" = 0 ] \
  || fail "the substrate has statistics"
[ "$(q -c "SELECT count(*) FROM pg_class WHERE relnamespace = 'qel'::regnamespace AND relkind = 'r'
                                           AND relname LIKE 'ready_entries%' AND reltuples >= 0")" = 0 ] \
  || fail "the ready partitions have been analyzed or vacuumed"
echo "ok - the substrate was never analyzed"

completed=$(q -c "SELECT job_ids[1] FROM qel.receipt_completion_batches ORDER BY batch_id LIMIT 1")
running=$(q -c "SELECT job_id FROM qel_test.claimed WHERE lane_seq > 60 LIMIT 1")
waiting=$(q -c "SELECT max(job_id) FROM qel.ready_entries")

# The view's own plan.
for id in "$completed" "$running" "$waiting"; do
  q -c "EXPLAIN (COSTS OFF) SELECT * FROM qel.jobs WHERE id = $id" >"$tmp/view.$id"
done
plan="$tmp/view.$completed"
for index in idx_qel_ready_0_job deferred_jobs_pkey idx_qel_done_0_job dlq_entries_pkey; do
  grep -q "$index" "$plan" || fail "the view does not look the id up in $index: $(cat "$plan")"
done
grep -q "Function Scan on jobs_queue_storage_row" "$plan" || fail "the view does not read the job's row: $(cat "$plan")"
! grep -q "Seq Scan" "$plan" || fail "the view reads a relation whole: $(grep 'Seq Scan' "$plan")"
! grep -q -E "batches|leases|claims" "$plan" || fail "the view itself reads claims or batches: $(cat "$plan")"
echo "ok - the view looks the id up in the job-id indexes of every table that names jobs"

# The statements the view runs for the job.
nested() { # id
  psql -X -q -d "$url" 2>&1 >/dev/null <<SQL | grep -v -E '^(LOG|DETAIL|CONTEXT|STATEMENT):' || true
LOAD 'auto_explain';
SET auto_explain.log_min_duration = 0;
SET auto_explain.log_nested_statements = on;
SET client_min_messages = log;
SELECT * FROM qel.jobs WHERE id = $1;
SQL
}
for id in "$completed" "$running" "$waiting"; do
  nested "$id" >"$tmp/nested.$id"
  grep -q "Query Text" "$tmp/nested.$id" || fail "auto_explain showed no statement: $(head -5 "$tmp/nested.$id")"
  ! grep -q "Seq Scan" "$tmp/nested.$id" \
    || fail "a statement for job $id reads a relation whole: $(grep -B2 'Seq Scan' "$tmp/nested.$id")"
  ! grep -q -E "Hash Join|Merge Join" "$tmp/nested.$id" \
    || fail "a statement for job $id joins whole relations: $(grep -E 'Hash Join|Merge Join' "$tmp/nested.$id")"
  for index in idx_qel_ready_0_job idx_qel_done_0_job idx_qel_lease_claim_batches_0_lane_span \
               idx_qel_receipt_completion_batches_0_lane_span; do
    grep -q "$index" "$tmp/nested.$id" || fail "job $id is not looked up through $index"
  done
  other=$(grep -E "Scan.* on (lease_claim_batches|receipt_completion_batches)" "$tmp/nested.$id" \
          | grep -v "_lane_span on " || true)
  [ -z "$other" ] || fail "a batch is read otherwise than through its lane-span index: $other"
done
echo "ok - the job's own rows are found through job-id indexes, its batches through lane-span indexes"

for id in "$completed" "$running" "$waiting"; do
  [ "$(q -c "SELECT row(j.*)::text FROM qel.jobs AS j WHERE id = $id")" \
    = "$(q -c "SELECT row(c.id, c.kind, c.queue, c.args, c.state, c.priority, c.attempt, c.max_attempts,
                          c.run_at, c.heartbeat_at, c.deadline_at, c.attempted_at, c.finalized_at, c.created_at,
                          c.errors, c.metadata, c.tags, c.unique_key, c.unique_states::bit(8), c.callback_id,
                          c.callback_timeout_at, c.callback_filter, c.callback_on_complete, c.callback_on_fail,
                          c.callback_transform, c.run_lease, c.progress)::text
               FROM qel.jobs_compat() AS c WHERE c.id = $id")" ] || fail "job $id reads otherwise than qel.jobs_compat()"
done
states=$(q -c "SELECT string_agg(state::text, ',' ORDER BY id) FROM qel.jobs WHERE id IN ($completed, $running, $waiting)")
[ "$states" = "completed,running,available" ] || fail "unexpected states $states"
echo "ok - the jobs read are those of qel.jobs_compat(): completed, running and waiting"
