#!/usr/bin/env bash
# Two bulk actions through qel.jobs that touch the same two queues in opposite
# row orders must not deadlock on the admin caches' dirty keys: each statement
# marks its keys once, in sorted order, after its last row. A third session
# holds each statement's second row, so that both have passed their first row
# before either goes on, the interleaving that deadlocked when keys were
# marked row by row.
#
#   bulk_dirty_keys_deadlock.sh DATABASE_URL    (a migrated database)
set -euo pipefail
url=${1:?usage: bulk_dirty_keys_deadlock.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fixtures/sessions.bash"
. "$here/fixtures/checks.bash"


session_start a "$url"
session_start b "$url"
session_start holder "$url"
a_pid=$(session_run a 'SELECT pg_backend_pid();')
b_pid=$(session_run b 'SELECT pg_backend_pid();')

# Case: kind of bulk action | the SET it runs (every one changes the state,
# so every row's queue and kind are marked dirty).
cases=(
  "cancel|state = 'cancelled', finalized_at = now()"
  "retry|state = 'available', run_at = now(), attempt = 0"
  "delete|"
)
for entry in "${cases[@]}"; do
  action=${entry%%|*}
  set_clause=${entry#*|}
  # Jobs 1 and 2 go to a then b, jobs 3 and 4 to b then a; ids ascend in
  # the order the statements visit them.
  ids=$(sql "SELECT qel.refresh_admin_metadata();
             INSERT INTO qel.jobs (kind, queue, state)
             SELECT 'k_' || q, q, 'failed'
             FROM unnest(ARRAY['dk_a_$action', 'dk_b_$action', 'dk_b_$action', 'dk_a_$action']) WITH ORDINALITY AS t (q, n)
             ORDER BY n
             RETURNING id;" | tail -n 4 | tr '\n' ' ')
  read -r j1 j2 j3 j4 <<<"$ids"
  # Consume the marks the inserts left, so that both statements insert them.
  sql "SELECT qel.recompute_dirty_admin_metadata();" >/dev/null
  check "$action: no dirty key is left before the race" "0" \
    "$(sql "SELECT count(*) FROM qel.admin_dirty_queues WHERE queue LIKE 'dk\\_%\\_$action'")"

  session_run holder "BEGIN; SELECT 1 FROM qel.jobs_hot WHERE id IN ($j2, $j4) FOR UPDATE;" >/dev/null
  if [ "$action" = delete ]; then
    stmt_a="DELETE FROM qel.jobs WHERE id IN ($j1, $j2)"
    stmt_b="DELETE FROM qel.jobs WHERE id IN ($j3, $j4)"
  else
    stmt_a="UPDATE qel.jobs SET $set_clause WHERE id IN ($j1, $j2)"
    stmt_b="UPDATE qel.jobs SET $set_clause WHERE id IN ($j3, $j4)"
  fi
  session_send a "BEGIN; SET LOCAL deadlock_timeout = '100ms'; $stmt_a;"
  wait_blocked "$a_pid"
  session_send b "BEGIN; SET LOCAL deadlock_timeout = '100ms'; $stmt_b;"
  wait_blocked "$b_pid"
  session_run holder "COMMIT;" >/dev/null
  # One of the two may wait for the other's commit; neither may fail.
  sleep 0.5
  session_send a "COMMIT;"
  session_send b "COMMIT;"
  out_a=$(session_wait a)
  out_b=$(session_wait b)
  check "$action: the first statement neither deadlocks nor fails" "" "$(grep -i 'error\|deadlock' <<<"$out_a" || true)"
  check "$action: the second statement neither deadlocks nor fails" "" "$(grep -i 'error\|deadlock' <<<"$out_b" || true)"
  if [ "$action" = delete ]; then
    check "$action: both statements took their rows" "0" \
      "$(sql "SELECT count(*) FROM qel.jobs WHERE id IN ($j1, $j2, $j3, $j4)")"
  else
    check "$action: both statements took their rows" "4" \
      "$(sql "SELECT count(*) FROM qel.jobs WHERE id IN ($j1, $j2, $j3, $j4) AND state <> 'failed'")"
  fi
  sql "SELECT qel.recompute_dirty_admin_metadata();" >/dev/null
  check "$action: the caches count the jobs as they are" \
    "$(sql "SELECT string_agg(queue || ':' || state || ':' || n, ',' ORDER BY queue, state) FROM (SELECT queue, state::text, count(*) AS n FROM qel.jobs WHERE queue LIKE 'dk\\_%' GROUP BY 1, 2) c")" \
    "$(sql "SELECT string_agg(c.queue || ':' || s.key || ':' || s.value, ',' ORDER BY c.queue, s.key) FROM qel.queue_state_counts AS c CROSS JOIN LATERAL jsonb_each_text(to_jsonb(c) - 'queue') AS s WHERE c.queue LIKE 'dk\\_%' AND s.value <> '0'")"
done

checks_summary
