#!/usr/bin/env bash
# A recompute that runs while a writer's job is still uncommitted must not
# consume the queue's dirty mark: the count would miss the job for good.
# Usage: recompute_race.sh DATABASE_URL (a freshly migrated database)
set -euo pipefail
url=${1:?usage: recompute_race.sh DATABASE_URL}
sql() { psql -X -q -At -v ON_ERROR_STOP=1 -d "$url" "$@"; }
fail() { echo "not ok - $*"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One committed job: the queue is marked dirty and stays so.
sql -c "INSERT INTO qel.jobs (kind, queue) VALUES ('k', 'dq')" >/dev/null
[ "$(sql -c "SELECT count(*) FROM qel.admin_dirty_queues WHERE queue = 'dq'")" = 1 ] || fail "the queue is not dirty"

# The writer adds a second job and keeps its transaction open until the
# recompute has run: it waits for an advisory lock that a holder keeps until
# it is ended, so that no load on the machine can let it commit early.
sql -c "SELECT pg_advisory_lock(4242), pg_sleep(300)" >/dev/null 2>&1 &
holder=$!
waiting() { # granted: "t" or "f"
  for _ in $(seq 1 600); do
    [ "$(sql -c "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND granted = $1")" = 1 ] && return 0
    sleep 0.05
  done
  fail "the advisory lock never reached granted = $1"
}
waiting true
sql -c "BEGIN; INSERT INTO qel.jobs (kind, queue) VALUES ('k', 'dq'); SELECT pg_advisory_lock(4242); COMMIT;" \
    >"$tmp/writer.out" 2>&1 &
writer=$!
waiting false
sql -c "SELECT qel.recompute_dirty_admin_metadata()" >/dev/null
sql -c "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND granted" >/dev/null
wait "$holder" || true
wait "$writer" || { cat "$tmp/writer.out" >&2; fail "the writer failed"; }

dirty=$(sql -c "SELECT count(*) FROM qel.admin_dirty_queues WHERE queue = 'dq'")
[ "$dirty" = 1 ] || fail "the recompute consumed the mark of an uncommitted writer"
echo "ok 1 - a key with an uncommitted writer stays dirty"

sql -c "SELECT qel.recompute_dirty_admin_metadata()" >/dev/null
available=$(sql -c "SELECT available FROM qel.queue_state_counts WHERE queue = 'dq'")
[ "$available" = 2 ] || fail "expected 2 available jobs in the cache, got $available"
echo "ok 2 - the next recompute counts both jobs"
echo "1..2"
