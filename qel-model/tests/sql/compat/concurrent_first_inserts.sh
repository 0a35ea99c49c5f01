#!/usr/bin/env bash
# Producers in queue storage, several sessions at once:
#  - first inserts into one new lane from many sessions all succeed (lane
#    creation is serialised by the lane lock) and get distinct lane positions;
#  - inserts into the ready ring notify the queue's channel at commit,
#    deferred inserts do not.
# Usage: concurrent_first_inserts.sh DATABASE_URL (a freshly migrated database)
set -euo pipefail
url=${1:?usage: concurrent_first_inserts.sh DATABASE_URL}
sql() { psql -X -q -At -v ON_ERROR_STOP=1 -d "$url" "$@"; }
fail() { echo "not ok - $*"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sql <<'SQL' >/dev/null
SELECT 1 FROM qel.storage_prepare('queue_storage', '{"schema": "qel"}');
INSERT INTO qel.runtime_instances
    (instance_id, hostname, pid, version, started_at, last_seen_at, snapshot_interval_ms, healthy,
     postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader,
     storage_capability, transition_role)
VALUES (gen_random_uuid(), 'test-host', 1, 'test', now(), now(), 1000, TRUE, TRUE, TRUE, TRUE,
        FALSE, FALSE, 'queue_storage', 'queue_storage_target');
SELECT 1 FROM qel.storage_enter_mixed_transition();
SQL

# Six producers insert the first jobs of lane (race, 2, 0) and keep their
# transactions open for a moment, so that all of them meet the new lane.
producers=6
for i in $(seq 1 $producers); do
  sql -c "BEGIN; SELECT qel.insert_job_compat('first', 'race'); SELECT pg_sleep(1); COMMIT;" \
      >"$tmp/out.$i" 2>"$tmp/err.$i" &
done
failed=0
for job in $(jobs -p); do wait "$job" || failed=$((failed + 1)); done
if [ "$failed" -ne 0 ]; then
  cat "$tmp"/err.* >&2
  fail "$failed of $producers first inserts into one lane failed"
fi
echo "ok 1 - $producers concurrent first inserts into one lane succeed"

read -r rows seqs < <(sql -F ' ' -c "SELECT count(*), count(DISTINCT lane_seq) FROM qel.ready_entries WHERE queue = 'race'")
[ "$rows" = "$producers" ] && [ "$seqs" = "$producers" ] \
  || fail "expected $producers ready rows at distinct lane positions, got $rows rows at $seqs positions"
echo "ok 2 - every job has its own lane position"

lanes=$(sql -c "SELECT count(*) FROM qel.queue_enqueue_heads WHERE queue = 'race' AND seq_name IS NOT NULL")
[ "$lanes" = 1 ] || fail "expected one lane, got $lanes"
echo "ok 3 - the lane was created once"

# Notifications: two ready-ring inserts notify, a deferred one does not.
out=$(psql -X -d "$url" \
  -c 'LISTEN "qel:mail"' \
  -c "SELECT 1 FROM qel.insert_job_compat('k', 'mail')" \
  -c "INSERT INTO qel.jobs (kind, queue) VALUES ('k', 'mail')" \
  -c "SELECT 1 FROM qel.insert_job_compat('k', 'mail', p_state => 'scheduled', p_run_at => now() + interval '1 hour')" \
  -c "SELECT 1 FROM qel.insert_job_compat('k', 'other')" 2>&1)
notified=$(grep -c 'Asynchronous notification "qel:mail"' <<<"$out" || true)
[ "$notified" = 2 ] || { echo "$out" >&2; fail "expected 2 notifications on qel:mail, got $notified"; }
echo "ok 4 - inserts into the ready ring notify the queue channel, deferred inserts do not"

echo "1..4"
