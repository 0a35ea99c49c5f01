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

# The writer adds a second job and keeps its transaction open.
sql -c "BEGIN; INSERT INTO qel.jobs (kind, queue) VALUES ('k', 'dq'); SELECT pg_sleep(2); COMMIT;" \
    >"$tmp/writer.out" 2>&1 &
writer=$!
for _ in $(seq 1 100); do
  [ "$(sql -c "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(2)%' AND state = 'active' AND pid <> pg_backend_pid()")" = 1 ] && break
  sleep 0.05
done
sql -c "SELECT qel.recompute_dirty_admin_metadata()" >/dev/null
wait "$writer" || { cat "$tmp/writer.out" >&2; fail "the writer failed"; }

dirty=$(sql -c "SELECT count(*) FROM qel.admin_dirty_queues WHERE queue = 'dq'")
[ "$dirty" = 1 ] || fail "the recompute consumed the mark of an uncommitted writer"
echo "ok 1 - a key with an uncommitted writer stays dirty"

sql -c "SELECT qel.recompute_dirty_admin_metadata()" >/dev/null
available=$(sql -c "SELECT available FROM qel.queue_state_counts WHERE queue = 'dq'")
[ "$available" = 2 ] || fail "expected 2 available jobs in the cache, got $available"
echo "ok 2 - the next recompute counts both jobs"
echo "1..2"
