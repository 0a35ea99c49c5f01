#!/usr/bin/env bash
# Canonical-engine behaviour that only shows between concurrent sessions:
# the optimistic update through qel.jobs, unique claims taken by two
# transactions at once, and the lock and SKIP LOCKED of the admin caches.
#
#   concurrency.sh DATABASE_URL    (a migrated database)
set -euo pipefail
url=${1:?usage: concurrency.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fixtures/sessions.bash"
. "$here/fixtures/checks.bash"

# Runs the statement in a DO block and prints "ok" or its SQLSTATE and constraint.
outcome() {
  printf '%s' "DO \$\$ DECLARE s TEXT; c TEXT; BEGIN $1; RAISE NOTICE 'outcome: ok';
    EXCEPTION WHEN OTHERS OR query_canceled THEN GET STACKED DIAGNOSTICS s = RETURNED_SQLSTATE, c = CONSTRAINT_NAME;
    RAISE NOTICE 'outcome: % %', s, c; END \$\$;"
}
outcome_of() { sed -n 's/^NOTICE:  outcome: //p'; }

session_start a "$url"
session_start b "$url"
b_pid=$(session_run b 'SELECT pg_backend_pid();')

# Optimistic update: b read the job, a changed its run lease first.
job=$(sql "INSERT INTO qel.jobs (kind) VALUES ('mail') RETURNING id")
session_run a "BEGIN; SELECT 1 FROM qel.jobs_hot WHERE id = $job FOR UPDATE;" >/dev/null
session_send b "WITH u AS (UPDATE qel.jobs SET priority = 3 WHERE id = $job RETURNING id) SELECT 'updated ' || count(*) FROM u;"
wait_blocked "$b_pid"
session_run a "UPDATE qel.jobs_hot SET state = 'running', run_lease = run_lease + 1 WHERE id = $job; COMMIT;" >/dev/null
check "an update whose run lease changed meanwhile updates nothing" "updated 0" "$(session_wait b)"
check "the job keeps the other transaction's change only" "running|1|2" \
  "$(sql "SELECT state, run_lease, priority FROM qel.jobs WHERE id = $job")"
check "an update of the current version succeeds" "updated 1" \
  "$(session_run b "WITH u AS (UPDATE qel.jobs SET priority = 3 WHERE id = $job RETURNING id) SELECT 'updated ' || count(*) FROM u;")"

# A delete through the view whose row moved to the other table meanwhile
# reports nothing deleted, and the job stays.
job=$(sql "INSERT INTO qel.jobs (kind) VALUES ('mail') RETURNING id")
session_run a "BEGIN; SELECT 1 FROM qel.jobs_hot WHERE id = $job FOR UPDATE;" >/dev/null
session_send b "WITH d AS (DELETE FROM qel.jobs WHERE id = $job RETURNING id) SELECT 'deleted ' || count(*) FROM d;"
wait_blocked "$b_pid"
session_run a "UPDATE qel.jobs SET state = 'retryable', run_at = now() + interval '1 minute' WHERE id = $job; COMMIT;" >/dev/null
check "a delete whose row moved meanwhile reports no row deleted" "deleted 0" "$(session_wait b)"
check "and the moved job is still there" "retryable" "$(sql "SELECT state FROM qel.jobs WHERE id = $job")"

# Unique claims: the second claimant waits for the first and fails at its commit.
claim="INSERT INTO qel.jobs (kind, unique_key, unique_states) VALUES ('mail', '\\x09', B'01000000')"
session_run a "BEGIN; $claim;" >/dev/null
session_send b "$(outcome "$claim")"
wait_blocked "$b_pid"
session_run a "COMMIT;" >/dev/null
check "a claim committed by another transaction refuses the waiting claimant" \
  "23505 idx_qel_jobs_unique" "$(session_wait b | outcome_of)"

claim="INSERT INTO qel.jobs (kind, unique_key, unique_states) VALUES ('mail', '\\x0a', B'01000000')"
session_run a "BEGIN; $claim;" >/dev/null
session_send b "$(outcome "$claim")"
wait_blocked "$b_pid"
session_run a "ROLLBACK;" >/dev/null
check "a claim rolled back by another transaction lets the waiting claimant in" \
  "ok" "$(session_wait b | outcome_of)"

# The cache writers serialize on one advisory lock.
session_run a "BEGIN; SELECT pg_advisory_xact_lock(1098018130);" >/dev/null
for writer in "SELECT qel.refresh_admin_metadata()" "SELECT qel.recompute_dirty_admin_metadata()"; do
  check "${writer#SELECT } waits for the cache lock" "57014 " \
    "$(session_run b "SET statement_timeout = '300ms'; $(outcome "PERFORM ${writer#SELECT }")" | outcome_of)"
done
session_run a "COMMIT;" >/dev/null

# The recompute skips dirty keys that another transaction holds.
sql "SELECT qel.refresh_admin_metadata();
     INSERT INTO qel.admin_dirty_queues (queue) VALUES ('held'), ('free');" >/dev/null
session_run a "BEGIN; SELECT 1 FROM qel.admin_dirty_queues WHERE queue = 'held' FOR UPDATE;" >/dev/null
check "the recompute takes the free key without waiting for the held one" "1" \
  "$(session_run b "SET statement_timeout = '5s'; SELECT qel.recompute_dirty_admin_metadata();")"
session_run a "COMMIT;" >/dev/null
check "the held key stays dirty for the next recompute" "held" \
  "$(sql "SELECT string_agg(queue, ',') FROM qel.admin_dirty_queues")"

checks_summary
