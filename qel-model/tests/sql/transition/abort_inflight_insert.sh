#!/usr/bin/env bash
# An engine change waits for producers that have already chosen an engine: a
# job inserted into queue storage by a transaction that commits after an
# abort began must not be stranded in a substrate that routing has left.
# Usage: abort_inflight_insert.sh DATABASE_URL (a freshly migrated database)
set -euo pipefail
url=${1:?usage: abort_inflight_insert.sh DATABASE_URL}
sql() { psql -X -q -At -v ON_ERROR_STOP=1 -d "$url" "$@"; }
fail() { echo "not ok - $*"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Mixed transition, with the queue-storage runtime gone again (abort needs that).
sql <<'SQL' >/dev/null
SELECT 1 FROM qel.storage_prepare('queue_storage', '{"schema": "qel"}');
INSERT INTO qel.runtime_instances
    (instance_id, hostname, pid, version, started_at, last_seen_at, snapshot_interval_ms, healthy,
     postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader,
     storage_capability, transition_role)
VALUES (gen_random_uuid(), 'test-host', 1, 'test', now(), now(), 1000, TRUE, TRUE, TRUE, TRUE,
        FALSE, FALSE, 'queue_storage', 'queue_storage_target');
SELECT 1 FROM qel.storage_enter_mixed_transition();
DELETE FROM qel.runtime_instances;
SQL

# The producer routes to queue storage, then keeps its transaction open.
sql -c "BEGIN; SELECT 1 FROM qel.insert_job_compat('late', 'inflight'); SELECT pg_sleep(2); COMMIT;" \
    >"$tmp/producer.out" 2>&1 &
producer=$!
for _ in $(seq 1 100); do
  [ "$(sql -c "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(2)%' AND state = 'active' AND pid <> pg_backend_pid()")" = 1 ] && break
  sleep 0.05
done

# The abort waits for the producer, then sees its job and refuses.
abort_out=$(sql -c "SELECT state FROM qel.storage_abort()" 2>&1 || true)
wait "$producer" || { cat "$tmp/producer.out" >&2; fail "the producer failed"; }
case "$abort_out" in
  *"cannot abort mixed transition while queue storage contains"*) ;;
  *) fail "abort did not see the in-flight job: $abort_out" ;;
esac
echo "ok 1 - abort waits for an in-flight producer and refuses while its job is in queue storage"

state=$(sql -c "SELECT state FROM qel.storage_status()")
visible=$(sql -c "SELECT count(*) FROM qel.jobs WHERE kind = 'late'")
[ "$state" = mixed_transition ] && [ "$visible" = 1 ] || fail "state $state, job visible $visible times"
echo "ok 2 - the job stays visible where it was written"
echo "1..2"
