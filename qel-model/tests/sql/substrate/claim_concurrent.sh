#!/usr/bin/env bash
# Worker runtimes claiming one queue at the same time: a lane held by one
# claimer is skipped by the others, and with several workers claiming and
# moving cursors after their commits no job is claimed twice and every job is
# claimed, also behind gaps of aborted reservations.
#
#   claim_concurrent.sh DATABASE_URL
set -euo pipefail
url=${1:?usage: claim_concurrent.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)

q() { psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
app="qel_claim_holder_$$"
holder=
cleanup() {
  q -c "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = '$app'" >/dev/null 2>&1 || true
  if [ -n "$holder" ]; then wait "$holder" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

q -f "$here/../fixtures/worker.sql" >/dev/null

# A claimer holding the best lane in its open transaction makes the next
# claimer take the other lane.
q -c "SELECT qel_test.enqueue('qel', 'skip_q', p_priority => 1::smallint, p_count => 2);
      SELECT qel_test.enqueue('qel', 'skip_q', p_priority => 2::smallint, p_count => 2);" >/dev/null
PGAPPNAME=$app psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" >"$tmp/holder.out" 2>&1 <<'SQL' &
BEGIN;
SELECT 'held=' || string_agg(lane_priority::text, ',') FROM qel.claim_ready_runtime('skip_q', 10, 0, 0);
SELECT pg_sleep(30);
COMMIT;
SQL
holder=$!
for _ in $(seq 1 100); do
  [ "$(q -c "SELECT count(*) FROM pg_stat_activity WHERE application_name = '$app' AND query LIKE '%pg_sleep%' AND state = 'active'")" = 1 ] && break
  sleep 0.05
done
other=$(q -c "SELECT string_agg(lane_priority || ':' || lane_seq, ',' ORDER BY lane_seq)
                FROM qel.claim_ready_runtime('skip_q', 10, 0, 0)")
[ "$other" = "2:1,2:2" ] || fail "expected the unheld lane 2 to be claimed, got '$other'"
q -c "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = '$app'" >/dev/null
wait "$holder" 2>/dev/null || true
holder=
grep -q 'held=1,1' "$tmp/holder.out" || fail "the holder did not claim lane 1: $(cat "$tmp/holder.out")"
echo "ok - a lane held by one claimer is skipped by another"

# Four workers drain four lanes of 60 jobs each, with aborted reservations in
# between, moving each lane's cursor after every committed claim.
q >/dev/null <<'SQL'
CREATE TABLE qel_test.claim_log (job_id BIGINT NOT NULL, worker INT NOT NULL);
DO $$
BEGIN
    FOR p IN 1..4 LOOP
        FOR i IN 1..6 LOOP
            PERFORM qel_test.enqueue('qel', 'busy', p_priority => p::smallint, p_count => 10);
            IF i % 2 = 1 THEN
                PERFORM qel_test.aborted_reservation('qel', 'busy', p::smallint, 2);
            END IF;
        END LOOP;
    END LOOP;
END
$$;
SQL

worker() { # worker number, rounds
  {
    echo "CREATE TEMP TABLE claimed AS SELECT * FROM qel_test.claimed_shape WITH NO DATA;"
    for _ in $(seq 1 "$2"); do
      cat <<SQL
BEGIN;
TRUNCATE claimed;
INSERT INTO claimed SELECT * FROM qel.claim_ready_runtime('busy', 7, 0, 0);
INSERT INTO qel_test.claim_log SELECT job_id, $1 FROM claimed;
COMMIT;
SELECT qel_test.advance_cursor('qel', queue, lane_priority, enqueue_shard, max(lane_seq) + 1)
  FROM claimed GROUP BY queue, lane_priority, enqueue_shard;
SQL
    done
  } | psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" >"$tmp/worker.$1.out" 2>&1
}
pids=()
for w in 1 2 3 4; do worker "$w" 40 & pids+=($!); done
for pid in "${pids[@]}"; do
  wait "$pid" || fail "a worker failed: $(cat "$tmp"/worker.*.out | grep -m1 ERROR)"
done
worker 0 60 || fail "the final drain failed: $(grep -m1 ERROR "$tmp/worker.0.out")"

result=$(q -c "SELECT count(*) || ' ' || count(DISTINCT job_id) FROM qel_test.claim_log")
[ "$result" = "240 240" ] || fail "expected 240 jobs claimed once each, got (claims, distinct jobs) $result"
echo "ok - four concurrent workers claim every job exactly once"
cursors=$(q -c "SELECT string_agg((qel_test.cursor('qel', 'busy', p::smallint) = qel_test.lane_end('qel', 'busy', p::smallint))::text, ',')
                 FROM generate_series(1, 4) AS p")
[ "$cursors" = "true,true,true,true" ] || fail "cursors did not reach the lane ends: $cursors"
echo "ok - every lane's cursor reaches its end"
