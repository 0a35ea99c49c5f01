#!/usr/bin/env bash
# Worker runtimes claiming one queue at the same time: a lane held by one
# claimer is left for a free one, claims of one lane run side by side without
# taking each other's rows, a cursor move never passes a claim still open
# (which may roll back), and with several workers claiming and moving cursors
# after their commits no job is claimed twice and every job is claimed, also
# behind gaps of aborted reservations and claims rolled back.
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

# A claimer that holds its claim open (until release_holder): the claim's
# result, as "held=" and the expression given over its rows, goes to the file.
start_holder() { # queue, batch, expression over the claimed rows, output file
  PGAPPNAME=$app psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" >"$4" 2>&1 <<SQL &
BEGIN;
SELECT 'held=' || $3 FROM qel.claim_ready_runtime('$1', $2, 0, 0);
SELECT pg_sleep(30);
COMMIT;
SQL
  holder=$!
  for _ in $(seq 1 100); do
    [ "$(q -c "SELECT count(*) FROM pg_stat_activity WHERE application_name = '$app' AND query LIKE '%pg_sleep%' AND state = 'active'")" = 1 ] && break
    sleep 0.05
  done
}
# Ends the holder's claim: the cancelled sleep rolls it back.
release_holder() {
  q -c "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = '$app'" >/dev/null
  wait "$holder" 2>/dev/null || true
  holder=
}

# A claimer holding the best lane in its open transaction makes the next
# claimer take the other lane.
q -c "SELECT qel_test.enqueue('qel', 'skip_q', p_priority => 1::smallint, p_count => 2);
      SELECT qel_test.enqueue('qel', 'skip_q', p_priority => 2::smallint, p_count => 2);" >/dev/null
start_holder skip_q 10 "string_agg(lane_priority::text, ',')" "$tmp/holder.out"
other=$(q -c "SELECT string_agg(lane_priority || ':' || lane_seq, ',' ORDER BY lane_seq)
                FROM qel.claim_ready_runtime('skip_q', 10, 0, 0)")
[ "$other" = "2:1,2:2" ] || fail "expected the unheld lane 2 to be claimed, got '$other'"
release_holder
grep -q 'held=1,1' "$tmp/holder.out" || fail "the holder did not claim lane 1: $(cat "$tmp/holder.out")"
echo "ok - a lane held by one claimer is skipped by another"

# One lane: a second claimer takes the rows after the ones an open claim
# holds, and its cursor move after its commit stops in front of them. The open
# claim rolls back, and its rows are claimed again, first.
first=$(q -c "SELECT min(lane_seq) FROM qel_test.enqueue('qel', 'side_q', p_count => 6)")
start_holder side_q 2 "string_agg(lane_seq::text, ',' ORDER BY lane_seq)" "$tmp/side.out"
other=$(q -c "SELECT string_agg((lane_seq - $first)::text, ',' ORDER BY lane_seq) FROM qel_test.claim('qel', 'side_q', 2)")
[ "$other" = "2,3" ] || fail "expected the second claimer to take the two rows after the held ones, got '$other'"
cursor=$(q -c "SELECT qel_test.cursor('qel', 'side_q') - $first")
[ "$cursor" = 0 ] || fail "a cursor move passed rows an open claim holds: cursor at +$cursor"
release_holder
grep -q "held=$first,$((first + 1))" "$tmp/side.out" || fail "the holder did not claim the first rows: $(cat "$tmp/side.out")"
again=$(q -c "SELECT string_agg((lane_seq - $first)::text, ',' ORDER BY lane_seq) FROM qel_test.claim('qel', 'side_q', 10)")
[ "$again" = "0,1,4,5" ] || fail "expected the rolled-back rows and the rest, got '$again'"
[ "$(q -c "SELECT qel_test.cursor('qel', 'side_q') = qel_test.lane_end('qel', 'side_q')")" = t ] ||
  fail "the cursor did not reach the lane's end once every row was claimed"
echo "ok - claims of one lane run side by side, and a cursor move stops at an open claim"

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

# Eight workers on one lane of 300 jobs, every third claim rolled back.
q >/dev/null <<'SQL'
CREATE TABLE qel_test.one_lane_log (job_id BIGINT NOT NULL, worker INT NOT NULL);
SELECT count(*) FROM (SELECT qel_test.enqueue('qel', 'one_lane', p_count => 30) FROM generate_series(1, 10)) AS s;
SELECT qel_test.aborted_reservation('qel', 'one_lane', 2::smallint, 3);
SELECT qel_test.enqueue('qel', 'one_lane', p_count => 5);
SQL
lane_worker() { # worker number, rounds
  {
    echo "CREATE TEMP TABLE claimed AS SELECT * FROM qel_test.claimed_shape WITH NO DATA;"
    for r in $(seq 1 "$2"); do
      end=COMMIT; [ $(( (r + $1) % 3 )) = 0 ] && end=ROLLBACK
      cat <<SQL
BEGIN;
TRUNCATE claimed;
INSERT INTO claimed SELECT * FROM qel.claim_ready_runtime('one_lane', 5, 0, 0);
INSERT INTO qel_test.one_lane_log SELECT job_id, $1 FROM claimed;
$end;
SELECT qel_test.advance_cursor('qel', queue, lane_priority, enqueue_shard, max(lane_seq) + 1)
  FROM claimed GROUP BY queue, lane_priority, enqueue_shard;
SQL
    done
  } | psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" >"$tmp/lane.$1.out" 2>&1
}
pids=()
for w in 1 2 3 4 5 6 7 8; do lane_worker "$w" 12 & pids+=($!); done
for pid in "${pids[@]}"; do
  wait "$pid" || fail "a worker failed: $(cat "$tmp"/lane.*.out | grep -m1 ERROR)"
done
lane_worker 0 200 || fail "the final drain failed: $(grep -m1 ERROR "$tmp/lane.0.out")"
result=$(q -c "SELECT count(*) || ' ' || count(DISTINCT job_id) FROM qel_test.one_lane_log")
[ "$result" = "305 305" ] || fail "expected 305 jobs claimed once each on one lane, got (claims, distinct jobs) $result"
[ "$(q -c "SELECT qel_test.cursor('qel', 'one_lane') = qel_test.lane_end('qel', 'one_lane')")" = t ] ||
  fail "the one lane's cursor did not reach its end"
echo "ok - eight workers on one lane, claims rolled back among them, claim every job exactly once"
