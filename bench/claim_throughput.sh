#!/usr/bin/env bash
# Claim throughput of worker runtimes in queue storage against the canonical
# engine's SKIP LOCKED claim of the same jobs, on the same server, driven the
# same way: pgbench runs one connection per worker (16 workers) and every
# worker loops over one cycle until the jobs are gone.
#
#   queue storage: claim 10 with claim_ready_runtime in its own transaction,
#                  move the lane's claim cursor after the commit, then
#                  complete the claimed jobs the compact way (one completion
#                  batch and one closure batch), as the worker fixtures do;
#   canonical:     claim 10 available jobs of qel.jobs_hot FOR UPDATE SKIP
#                  LOCKED and mark them running in one transaction, then mark
#                  them completed.
#
# Two cases: 16,000 jobs over 16 lanes, and 8,000 jobs in one lane. The
# figure is jobs per second from the first claim to the last completion, read
# from the timestamps the workers wrote. Each case runs ROUNDS times, each
# round on fresh databases, the two engines one after the other.
#
#   bench/claim_throughput.sh [ADMIN_URL] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
rounds=${2:-3}
workers=16
bench_init "${1:-}"

scripts=$(mktemp -d)
trap 'rm -rf "$scripts"; bench_cleanup' EXIT

cat >"$scripts/queue_storage.sql" <<'SQL'
BEGIN;
SELECT count(*) AS n,
       COALESCE(min(c.queue), '') AS q, COALESCE(min(c.lane_priority), 0) AS lp,
       COALESCE(min(c.enqueue_shard), 0) AS sh, COALESCE(max(c.lane_seq) + 1, 0) AS next_seq,
       COALESCE(min(c.claim_slot), 0) AS cs, COALESCE(min(c.ready_slot), 0) AS rs,
       COALESCE(min(c.ready_generation), 0) AS rg,
       COALESCE(array_agg(c.job_id ORDER BY c.lane_seq), '{}') AS job_ids,
       COALESCE(array_agg(c.run_lease ORDER BY c.lane_seq), '{}') AS run_leases,
       COALESCE(array_agg(c.lane_seq ORDER BY c.lane_seq), '{}') AS lane_seqs,
       COALESCE(array_agg(c.attempt ORDER BY c.lane_seq), '{}') AS attempts,
       COALESCE(array_agg(c.receipt_id ORDER BY c.lane_seq), '{}') AS receipt_ids,
       clock_timestamp() AS claimed_at
FROM qel.claim_ready_runtime('bench', 10, 0, 0) AS c \gset
COMMIT;
\if :n > 0
WITH head AS MATERIALIZED (
    SELECT seq_name FROM qel.queue_claim_heads
    WHERE queue = :q AND priority = :lp AND enqueue_shard = :sh FOR UPDATE)
SELECT qel.set_sequence_next(seq_name, :next_seq) FROM head;
BEGIN;
INSERT INTO qel.receipt_completion_batches
    (ready_slot, ready_generation, claim_slot, queue, priority, enqueue_shard, completed_count,
     job_ids, run_leases, lane_seqs, attempts, attempted_ats, finalized_at)
VALUES (:rs, :rg, :cs, :q, :lp, :sh, :n, :job_ids, :run_leases, :lane_seqs, :attempts,
        array_fill(:claimed_at::timestamptz, ARRAY[:n::int]), clock_timestamp());
INSERT INTO qel.lease_claim_closure_batches
    (claim_slot, ready_slot, ready_generation, outcome, closed_count, receipt_ids, receipt_ranges, closed_at)
SELECT :cs, :rs, :rg, 'completed', :n, ids, (SELECT range_agg(int8range(x, x + 1)) FROM unnest(ids) AS x),
       clock_timestamp()
FROM (SELECT :receipt_ids::bigint[] AS ids) AS s;
COMMIT;
\endif
SQL

cat >"$scripts/canonical.sql" <<'SQL'
BEGIN;
WITH picked AS (
    SELECT id FROM qel.jobs_hot
    WHERE queue = 'bench' AND state = 'available' AND run_at <= now()
    ORDER BY priority, run_at, id
    LIMIT 10
    FOR UPDATE SKIP LOCKED),
claimed AS (
    UPDATE qel.jobs_hot AS j
    SET state = 'running', attempt = j.attempt + 1, run_lease = j.run_lease + 1,
        attempted_at = clock_timestamp(), heartbeat_at = clock_timestamp()
    FROM picked WHERE j.id = picked.id
    RETURNING j.id)
SELECT count(*) AS n, COALESCE(array_agg(id), '{}') AS ids FROM claimed \gset
COMMIT;
\if :n > 0
UPDATE qel.jobs_hot SET state = 'completed', finalized_at = clock_timestamp()
WHERE id = ANY(:ids::bigint[]) AND state = 'running';
\endif
SQL

load_queue_storage() { # url, lanes, jobs
  bench_queue_storage "$1"
  psql -X -q -v ON_ERROR_STOP=1 -d "$1" >/dev/null <<SQL
INSERT INTO qel.queue_meta (queue, enqueue_shards) VALUES ('bench', $2)
ON CONFLICT (queue) DO UPDATE SET enqueue_shards = EXCLUDED.enqueue_shards;
SELECT qel_test.enqueue('qel', 'bench', 'bench_job', jsonb_build_object('n', g), 2::smallint, 100,
                        now() - interval '1 minute', (g % $2)::smallint)
FROM generate_series(0, $3 / 100 - 1) AS g;
VACUUM ANALYZE;
SQL
}

load_canonical() { # url, jobs
  psql -X -q -v ON_ERROR_STOP=1 -d "$1" >/dev/null <<SQL
INSERT INTO qel.jobs_hot (kind, queue, args, priority, run_at)
SELECT 'bench_job', 'bench', jsonb_build_object('n', g), 2, now() - interval '1 minute'
FROM generate_series(1, $2) AS g;
VACUUM ANALYZE;
SQL
}

# Runs the workers until every job is done; prints jobs per second.
drain() { # url, script, jobs, done-count query, span query
  local url=$1 script=$2 jobs=$3 done_sql=$4 span_sql=$5 pid finished=0
  pgbench -n -M prepared -c "$workers" -j "$workers" -T 600 -f "$scripts/$script" "$url" \
    >"$scripts/pgbench.log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    finished=$(psql -X -At -d "$url" -c "$done_sql")
    [ "$finished" -ge "$jobs" ] && break
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$finished" -lt "$jobs" ]; then
    echo "workers stopped after $finished of $jobs jobs:" >&2
    tail -5 "$scripts/pgbench.log" >&2
    exit 1
  fi
  psql -X -At -d "$url" -c "SELECT round($jobs / extract(epoch FROM ($span_sql)))"
}

qs_done="SELECT COALESCE(sum(completed_count), 0) FROM qel.receipt_completion_batches"
qs_span="(SELECT max(finalized_at) FROM qel.receipt_completion_batches)
         - (SELECT min(claimed_at) FROM qel.ready_claim_attempt_batches)"
canon_done="SELECT count(*) FROM qel.jobs_hot WHERE state = 'completed'"
canon_span="SELECT max(finalized_at) - min(attempted_at) FROM qel.jobs_hot"

printf '%-22s %6s %14s %14s %7s\n' case round "queue storage" canonical ratio
for spec in "16 16000" "1 8000"; do
  set -- $spec
  lanes=$1 jobs=$2
  ratios=()
  for round in $(seq 1 "$rounds"); do
    qs_url=$(bench_db "qs_${lanes}_$round")
    load_queue_storage "$qs_url" "$lanes" "$jobs"
    canon_url=$(bench_db "canon_${lanes}_$round")
    load_canonical "$canon_url" "$jobs"
    # The engines take turns at going first.
    if [ $(( round % 2 )) -eq 1 ]; then
      ours=$(drain "$qs_url" queue_storage.sql "$jobs" "$qs_done" "$qs_span")
      ref=$(drain "$canon_url" canonical.sql "$jobs" "$canon_done" "$canon_span")
    else
      ref=$(drain "$canon_url" canonical.sql "$jobs" "$canon_done" "$canon_span")
      ours=$(drain "$qs_url" queue_storage.sql "$jobs" "$qs_done" "$qs_span")
    fi
    ratio=$(echo "scale=2; $ours / $ref" | bc)
    ratios+=("$ratio")
    printf '%-22s %6s %10s j/s %10s j/s %7s\n' "$lanes lane(s), $jobs jobs" "$round" "$ours" "$ref" "$ratio"
  done
  bench_median_line "${ratios[@]}"
done
