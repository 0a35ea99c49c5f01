#!/usr/bin/env bash
# Producers writing multi-row statements over several queues, each in its own
# row order, race bulk cancels, retries and deletes through qel.jobs over the
# same queues, while the cache refresh consumes their marks. No statement may fail with a deadlock, and when all is done the
# admin caches count exactly what the jobs hold. Bounded by rounds, not time.
#
#   producers_bulk_race.sh DATABASE_URL    (a migrated database)
set -euo pipefail
url=${1:?usage: producers_bulk_race.sh DATABASE_URL}
rounds=${RACE_ROUNDS:-40}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

queues="ARRAY['race_a', 'race_b', 'race_c', 'race_d']"
# A producer's statement: 40 jobs over the four queues, rotated by the
# session's own number so that producers visit the queues in different orders.
producer() { # n
  local i
  for i in $(seq "$rounds"); do
    cat <<SQL
BEGIN;
SET LOCAL deadlock_timeout = '50ms';
INSERT INTO qel.jobs (kind, queue, args)
SELECT 'race_kind_' || ((g + $1) % 3), ($queues)[1 + (g + $1 + $i) % 4], jsonb_build_object('p', $1, 'g', g)
FROM generate_series(1, 40) AS g
ORDER BY (g * ($1 + 1)) % 7, g;
COMMIT;
SQL
  done
}
# The cache refresh consumes the dirty keys as it runs, so that producers and
# bulk actions keep writing them anew (a key already marked and committed
# costs no wait).
recompute() {
  local i
  for i in $(seq $(( rounds * 4 ))); do
    echo "SELECT qel.recompute_dirty_admin_metadata();"
  done
}
# A bulk action session: cancels, retries and deletes over every queue,
# visiting the rows in an order of its own.
bulk() { # n
  local i order
  for i in $(seq "$rounds"); do
    if [ $(( (i + $1) % 2 )) -eq 0 ]; then order=ASC; else order=DESC; fi
    cat <<SQL
BEGIN;
SET LOCAL deadlock_timeout = '50ms';
UPDATE qel.jobs SET state = 'cancelled', finalized_at = now()
WHERE id IN (SELECT id FROM qel.jobs WHERE queue LIKE 'race\_%' AND state = 'available' ORDER BY id $order LIMIT 60);
COMMIT;
BEGIN;
SET LOCAL deadlock_timeout = '50ms';
UPDATE qel.jobs SET state = 'available', run_at = now(), finalized_at = NULL
WHERE id IN (SELECT id FROM qel.jobs WHERE queue LIKE 'race\_%' AND state = 'cancelled' ORDER BY queue $order, id LIMIT 40);
COMMIT;
BEGIN;
SET LOCAL deadlock_timeout = '50ms';
DELETE FROM qel.jobs
WHERE id IN (SELECT id FROM qel.jobs WHERE queue LIKE 'race\_%' AND state = 'cancelled' ORDER BY kind $order, id LIMIT 20);
COMMIT;
SQL
  done
}

pids=()
for n in 1 2 3; do
  producer "$n" | psql -X -q -v ON_ERROR_STOP=0 -d "$url" >"$logs/producer_$n.log" 2>&1 &
  pids+=($!)
done
for n in 1 2; do
  bulk "$n" | psql -X -q -v ON_ERROR_STOP=0 -d "$url" >"$logs/bulk_$n.log" 2>&1 &
  pids+=($!)
done
recompute | psql -X -q -o /dev/null -v ON_ERROR_STOP=0 -d "$url" >"$logs/recompute.log" 2>&1 &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done

failures=0
if grep -h 'ERROR' "$logs"/*.log | sort | uniq -c; then
  echo "not ok - a producer or bulk action failed (above)"
  failures=$((failures + 1))
else
  echo "ok - no producer or bulk action failed"
fi

sql() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$url" -c "$1"; }
sql "SELECT qel.recompute_dirty_admin_metadata();" >/dev/null
expected=$(sql "SELECT string_agg(queue || ':' || state || ':' || n, ',' ORDER BY queue, state)
                FROM (SELECT queue, state::text, count(*) AS n FROM qel.jobs WHERE queue LIKE 'race\_%' GROUP BY 1, 2) AS c")
cached=$(sql "SELECT string_agg(c.queue || ':' || s.key || ':' || s.value, ',' ORDER BY c.queue, s.key)
              FROM qel.queue_state_counts AS c
              CROSS JOIN LATERAL jsonb_each_text(to_jsonb(c) - 'queue') AS s
              WHERE c.queue LIKE 'race\_%' AND s.value <> '0'")
if [ "$expected" = "$cached" ] && [ -n "$expected" ]; then
  echo "ok - the caches count the jobs exactly"
else
  echo "not ok - the caches count the jobs exactly"
  printf '#   jobs:   %s\n#   caches: %s\n' "$expected" "$cached"
  failures=$((failures + 1))
fi
[ $failures -eq 0 ]
