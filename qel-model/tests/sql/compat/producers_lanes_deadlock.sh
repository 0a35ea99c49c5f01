#!/usr/bin/env bash
# Producers writing through qel.jobs in queue storage, each in an open
# transaction, never wait for each other: two that enqueue into queues A then
# B and B then A do not deadlock, nor do two multi-row inserts over the same
# lanes in opposite orders, and a producer of a lane does not wait for the
# commit of another producer of that lane. A claim never passes jobs whose
# producer has not committed yet: once it commits they are claimed, after a
# rollback the jobs behind its reservation are, and every committed job is
# claimed exactly once.
#
#   producers_lanes_deadlock.sh DATABASE_URL    (a migrated database)
set -euo pipefail
url=${1:?usage: producers_lanes_deadlock.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)
# A statement that waits for a lock fails after a while instead of hanging.
export PGOPTIONS="-c lock_timeout=10s"
. "$here/../canonical/fixtures/sessions.bash"
. "$here/../canonical/fixtures/checks.bash"

psql -X -q -v ON_ERROR_STOP=1 -d "$url" -f "$here/../fixtures/worker.sql" >/dev/null
psql -X -q -v ON_ERROR_STOP=1 -d "$url" -f "$here/fixtures/enter_queue_storage.sql" >/dev/null
check "the view writes to queue storage" "qel" "$(sql "SELECT qel.jobs_view_substrate()")"

session_start a "$url"
session_start b "$url"
errors() { grep -i 'error\|deadlock\|timeout' <<<"$1" || true; }
insert() { # queues, in the order of the rows
  echo "INSERT INTO qel.jobs (kind, queue) SELECT 'produced', q FROM unnest(ARRAY[$1]) WITH ORDINALITY AS t (q, n) ORDER BY n;"
}

# Case: name | a's first statement | b's first statement | a's second | b's second.
# A lane's first job creates it; every case uses lanes that exist already,
# as producers mostly do.
sql "$(insert "'pa', 'pb', 'pc'")" >/dev/null
cases=(
  "queues in opposite orders|$(insert "'pa'")|$(insert "'pb'")|$(insert "'pb'")|$(insert "'pa'")"
  "multi-row inserts over mixed lanes|$(insert "'pa', 'pb'")|$(insert "'pb', 'pa', 'pb'")|$(insert "'pb', 'pa'")|$(insert "'pa', 'pb'")"
  "one lane|$(insert "'pc'")|$(insert "'pc', 'pc'")|$(insert "'pc'")|$(insert "'pc'")"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name a1 b1 a2 b2 <<<"$entry"
  before=$(sql "SELECT count(*) FROM qel.jobs")
  # A statement that waits for the other transaction fails within a second
  # instead; a deadlock is reported within 100 ms.
  out=$(session_run a "BEGIN; SET LOCAL lock_timeout = '1s'; SET LOCAL deadlock_timeout = '100ms'; $a1")
  check "$name: a's first insert" "" "$(errors "$out")"
  out=$(session_run b "BEGIN; SET LOCAL lock_timeout = '1s'; SET LOCAL deadlock_timeout = '100ms'; $b1")
  check "$name: b's first insert does not wait for a" "" "$(errors "$out")"
  session_send a "$a2"
  session_send b "$b2"
  out_a=$(session_wait a)
  out_b=$(session_wait b)
  check "$name: a's second insert neither waits nor deadlocks" "" "$(errors "$out_a")"
  check "$name: b's second insert neither waits nor deadlocks" "" "$(errors "$out_b")"
  session_run a "COMMIT;" >/dev/null
  session_run b "COMMIT;" >/dev/null
  n=$(grep -o "'p[a-z]'" <<<"$a1$b1$a2$b2" | wc -l)
  check "$name: every job of both producers is there" "$((before + n))" "$(sql "SELECT count(*) FROM qel.jobs")"
done

# Claims around an open producer: a holds its jobs of lane 'pd' open while b
# commits later ones of the same lane. Workers claim and move the cursor; the
# cursor never passes a's reservation while a is open. Then a ends (commit or
# rollback), and a drain claims every committed job of the lane once.
claim_all() { # rounds
  local i out=""
  for i in $(seq 1 "$1"); do
    out+=$(sql "SELECT string_agg(job_id::text, ' ') FROM qel_test.claim('qel', 'pd', 2)")" "
  done
  echo "$out"
}
for end in COMMIT ROLLBACK; do
  sql "$(insert "'pd'")" >/dev/null
  claim_all 2 >/dev/null
  out=$(session_run a "BEGIN; $(insert "'pd', 'pd', 'pd'")")
  check "$end: a's insert" "" "$(errors "$out")"
  held_from=$(sql "SELECT qel_test.lane_end('qel', 'pd') - 3")
  sql "$(insert "'pd', 'pd', 'pd'")" >/dev/null
  early=$(claim_all 3 | wc -w)
  check "$end: the cursor does not pass the open producer's jobs" "t" \
    "$(sql "SELECT qel_test.cursor('qel', 'pd') <= $held_from")"
  session_run a "$end;" >/dev/null
  late=$(claim_all 6 | wc -w)
  check "$end: the committed jobs are claimed once the producer ends" "$([ $end = COMMIT ] && echo 6 || echo 3)" \
    "$((early + late))"
  check "$end: the cursor reaches the lane's end" "t" \
    "$(sql "SELECT qel_test.cursor('qel', 'pd') = qel_test.lane_end('qel', 'pd')")"
  check "$end: no job of the lane is left waiting or claimed twice" "0 0" \
    "$(sql "SELECT (SELECT count(*) FROM qel.jobs WHERE queue = 'pd' AND state = 'available') || ' ' ||
                   (SELECT count(*) FROM qel.jobs WHERE queue = 'pd' AND attempt > 1)")"
done

checks_summary
