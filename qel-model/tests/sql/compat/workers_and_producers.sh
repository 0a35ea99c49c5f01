#!/usr/bin/env bash
# Sixteen worker runtimes claim one queue of sixteen lanes while producers
# enqueue into it through qel.jobs, some of them rolling back: every job that
# was committed is claimed exactly once and completed, none is lost, every
# lane's cursor passes every committed row, and qel.jobs shows every job
# completed.
#
#   workers_and_producers.sh DATABASE_URL
set -euo pipefail
url=${1:?usage: workers_and_producers.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)

q() { psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

q -f "$here/../fixtures/worker.sql" >/dev/null
q -f "$here/fixtures/enter_queue_storage.sql" >/dev/null
q >/dev/null <<'SQL'
INSERT INTO qel.queue_meta (queue, enqueue_shards) VALUES ('race', 16);
CREATE TABLE qel_test.claim_log (job_id BIGINT NOT NULL, run_lease BIGINT NOT NULL, worker INT NOT NULL);
CREATE TABLE qel_test.produced (job_id BIGINT NOT NULL);
-- Every lane starts with some work.
SELECT qel_test.enqueue('qel', 'race', 'seeded', jsonb_build_object('n', s), p_count => 20,
                        p_shard => s::smallint)
FROM generate_series(0, 15) AS s;
SQL
[ "$(q -c "SELECT qel.jobs_view_substrate()")" = "qel" ] || fail "the view does not read the substrate directly"

# A producer writes 25 jobs per transaction through the view, each
# transaction on a new connection so that the jobs spread over the shards;
# every third transaction rolls back.
producer() { # number
  local i
  for i in $(seq 1 12); do
    if [ $(( i % 3 )) -eq 0 ]; then end=ROLLBACK; else end=COMMIT; fi
    psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" >>"$tmp/producer.$1.out" 2>&1 <<SQL
BEGIN;
WITH made AS (
    INSERT INTO qel.jobs (kind, queue, args)
    SELECT 'produced', 'race', jsonb_build_object('producer', $1, 'n', g) FROM generate_series(1, 25) AS g
    RETURNING id)
INSERT INTO qel_test.produced SELECT id FROM made;
$end;
SQL
  done
}

# A worker claims 10, commits, moves the lane's cursor over what it claimed
# and completes the claimed jobs the compact way.
worker() { # number, rounds
  {
    echo "CREATE TEMP TABLE claimed AS SELECT * FROM qel_test.claimed_shape WITH NO DATA;"
    for _ in $(seq 1 "$2"); do
      cat <<SQL
BEGIN;
TRUNCATE claimed;
INSERT INTO claimed SELECT * FROM qel.claim_ready_runtime('race', 10, 0, 0);
INSERT INTO qel_test.claim_log SELECT job_id, run_lease, $1 FROM claimed;
COMMIT;
SELECT qel_test.advance_cursor('qel', queue, lane_priority, enqueue_shard, max(lane_seq) + 1)
  FROM claimed GROUP BY queue, lane_priority, enqueue_shard;
BEGIN;
INSERT INTO qel.receipt_completion_batches
    (ready_slot, ready_generation, claim_slot, queue, priority, enqueue_shard, completed_count,
     job_ids, run_leases, lane_seqs, attempts, attempted_ats)
SELECT ready_slot, ready_generation, claim_slot, queue, lane_priority, enqueue_shard, count(*),
       array_agg(job_id ORDER BY lane_seq), array_agg(run_lease ORDER BY lane_seq),
       array_agg(lane_seq ORDER BY lane_seq), array_agg(attempt ORDER BY lane_seq),
       array_agg(clock_timestamp() ORDER BY lane_seq)
  FROM claimed GROUP BY ready_slot, ready_generation, claim_slot, queue, lane_priority, enqueue_shard;
INSERT INTO qel.lease_claim_closure_batches
    (claim_slot, ready_slot, ready_generation, outcome, closed_count, receipt_ids, receipt_ranges)
SELECT claim_slot, ready_slot, ready_generation, 'completed', count(*), array_agg(receipt_id ORDER BY receipt_id),
       range_agg(int8range(receipt_id, receipt_id + 1))
  FROM claimed GROUP BY claim_slot, ready_slot, ready_generation;
COMMIT;
SQL
    done
  } | psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" >"$tmp/worker.$1.out" 2>&1
}

producers=()
for p in 1 2 3 4; do producer "$p" & producers+=($!); done
workers=()
for w in $(seq 1 16); do worker "$w" 25 & workers+=($!); done
for pid in "${producers[@]}"; do
  wait "$pid" || fail "a producer failed: $(cat "$tmp"/producer.*.out | grep -m1 ERROR)"
done
for pid in "${workers[@]}"; do
  wait "$pid" || fail "a worker failed: $(cat "$tmp"/worker.*.out | grep -m1 ERROR)"
done
# Whatever the producers added last is drained by one more worker.
worker 0 120 || fail "the final drain failed: $(grep -m1 ERROR "$tmp/worker.0.out")"

expected=$(q -c "SELECT 16 * 20 + count(*) FROM qel_test.produced")
[ "$expected" = $(( 16 * 20 + 4 * 8 * 25 )) ] || fail "expected the committed jobs only, got $expected"
result=$(q -c "SELECT count(*) || ' ' || count(DISTINCT job_id) FROM qel_test.claim_log")
[ "$result" = "$expected $expected" ] || fail "expected $expected jobs claimed once each, got (claims, distinct jobs) $result"
echo "ok - sixteen workers claim every committed job exactly once while producers enqueue"
missing=$(q -c "SELECT count(*) FROM qel.ready_entries AS r
                WHERE r.queue = 'race' AND NOT EXISTS (SELECT 1 FROM qel_test.claim_log AS c WHERE c.job_id = r.job_id)")
[ "$missing" = 0 ] || fail "$missing ready jobs were never claimed"
lost=$(q -c "SELECT count(*) FROM qel_test.produced AS p
             WHERE NOT EXISTS (SELECT 1 FROM qel.ready_entries AS r WHERE r.job_id = p.job_id)")
[ "$lost" = 0 ] || fail "$lost jobs written through qel.jobs have no ready row"
echo "ok - no job is lost"
# A rolled-back reservation at the end of a lane may still hold the cursor
# in front of it (it cannot be told from one that is still open), so the
# cursor must have passed every committed row, not the lane's end.
behind=$(q -c "SELECT count(*) FROM qel.ready_entries AS r
               WHERE r.queue = 'race'
                 AND r.lane_seq >= qel_test.cursor('qel', 'race', r.priority, r.enqueue_shard)")
[ "$behind" = 0 ] || fail "$behind committed rows lie at or after their lane's cursor"
echo "ok - every lane's cursor passed every committed row"
shown=$(q -c "SELECT count(*) FILTER (WHERE state = 'completed') || ' ' || count(*) FROM qel.jobs WHERE queue = 'race'")
[ "$shown" = "$expected $expected" ] || fail "qel.jobs shows (completed, all) $shown, expected $expected of each"
echo "ok - qel.jobs shows every job once, completed"
