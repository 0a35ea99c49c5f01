#!/usr/bin/env bash
# Two first enqueues into a new lane from two sessions both succeed. The head
# triggers create the lane's sequences before the heads' primary keys are
# checked, so without serialisation the second session would fail on the
# catalog's unique index once the first commits. The producers here take no
# lane lock of their own, as the compatibility insert does not; the lanes are
# new shards of a queue and priority that exist already, so the queue_lanes
# row (one per queue and priority) does not serialise them either.
#
#   functions_lane_creation_race.sh DATABASE_URL
set -euo pipefail
url=${1:?usage: functions_lane_creation_race.sh DATABASE_URL}

q() { psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A first enqueue into lane ($1, priority 2, shard $2); $3 is slipped in
# after the enqueue head is written.
first_enqueue() {
  psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" <<SQL
BEGIN;
INSERT INTO qel.queue_lanes (queue, priority) VALUES ('$1', 2) ON CONFLICT DO NOTHING;
INSERT INTO qel.queue_enqueue_heads (queue, priority, enqueue_shard) VALUES ('$1', 2, $2) ON CONFLICT DO NOTHING;
$3
INSERT INTO qel.queue_claim_heads (queue, priority, enqueue_shard) VALUES ('$1', 2, $2) ON CONFLICT DO NOTHING;
SELECT 'lane_seq=' || qel.reserve_enqueue_seq('$1', 2::smallint, $2::smallint, 1);
COMMIT;
SQL
}

for lane in race burst_a burst_b burst_c; do
  first_enqueue "$lane" 0 '' >/dev/null
done

# Deterministic: the first session sits inside its transaction after creating
# the sequences; the second starts its first enqueue meanwhile.
first_enqueue race 1 'SELECT pg_sleep(1.5);' >"$tmp/a.out" 2>&1 &
a=$!
sleep 0.5
first_enqueue race 1 '' >"$tmp/b.out" 2>&1 &
b=$!
wait "$a" || fail "the first session failed: $(cat "$tmp/a.out")"
wait "$b" || fail "the second session failed: $(cat "$tmp/b.out")"
seqs=$(cat "$tmp/a.out" "$tmp/b.out" | grep -o 'lane_seq=[0-9]*' | sort | tr '\n' ' ')
[ "$seqs" = "lane_seq=1 lane_seq=2 " ] || fail "expected lane sequences 1 and 2, got: $seqs"
echo "ok - two sessions enqueue first into one new lane"

# A burst: eight sessions at once on each of three new lanes.
pids=()
for lane in burst_a burst_b burst_c; do
  for i in $(seq 1 8); do
    first_enqueue "$lane" 1 '' >"$tmp/$lane.$i.out" 2>&1 &
    pids+=($!)
  done
done
for pid in "${pids[@]}"; do
  wait "$pid" || fail "a burst session failed: $(cat "$tmp"/burst_*.out | grep -m1 ERROR)"
done
for lane in burst_a burst_b burst_c; do
  got=$(cat "$tmp/$lane".*.out | grep -o 'lane_seq=[0-9]*' | sort -t= -k2 -n | tr '\n' ' ')
  want=$(for i in $(seq 1 8); do printf 'lane_seq=%s ' "$i"; done)
  [ "$got" = "$want" ] || fail "$lane: expected lane sequences 1 to 8, got: $got"
done
echo "ok - eight sessions enqueue first into each of three new lanes"

n=$(q -c "SELECT count(*) FROM pg_sequences WHERE schemaname = 'qel'
            AND sequencename IN (SELECT seq_name FROM qel.queue_enqueue_heads
                                  WHERE queue IN ('race', 'burst_a', 'burst_b', 'burst_c') AND enqueue_shard = 1
                                 UNION ALL
                                 SELECT seq_name FROM qel.queue_claim_heads
                                  WHERE queue IN ('race', 'burst_a', 'burst_b', 'burst_c') AND enqueue_shard = 1)")
[ "$n" = 8 ] || fail "expected 8 lane sequences, found $n"
echo "ok - each lane has its two sequences"
