#!/usr/bin/env bash
# A database staged at an intermediate version (here 19: the compatibility
# layer is in place, the default substrate is not) and then upgraded ends up
# with the same storage-transition and compatibility objects as a database
# migrated in one go, and the upgrade keeps the transition state it found.
# Usage: upgrade_converges.sh DATABASE_URL (a freshly migrated database; a
# sibling database is created and dropped on the same server)
set -euo pipefail
url=${1:?usage: upgrade_converges.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)
apply="$here/../../../../test-support/apply-migrations.sh"
fail() { echo "not ok - $*"; exit 1; }

sibling="staged_$$_$RANDOM"
with_db() { echo "$url" | sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$1#"; }
admin=$(with_db postgres)
staged=$(with_db "$sibling")
psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE $sibling"
trap 'psql -X -q -d "$admin" -c "DROP DATABASE IF EXISTS $sibling WITH (FORCE)" >/dev/null 2>&1 || true' EXIT

"$apply" "$staged" 0 19 >/dev/null 2>&1 || fail "staging at version 19 failed"
psql -X -q -v ON_ERROR_STOP=1 -d "$staged" -c "SELECT 1 FROM qel.storage_prepare('queue_storage', '{\"schema\": \"qel\"}')" >/dev/null
"$apply" "$staged" 19 40 >/dev/null 2>&1 || fail "upgrading from version 19 failed"
echo "ok 1 - a database at version 19 upgrades to 40"

# Definitions of every object of the transition and compatibility layer.
definitions() {
  psql -X -At -v ON_ERROR_STOP=1 -d "$1" <<'SQL'
SELECT p.proname || ': ' || pg_get_functiondef(p.oid) || ' acl=' || COALESCE(p.proacl::text, '-')
FROM pg_proc AS p
WHERE p.pronamespace = 'qel'::regnamespace
  AND p.proname IN ('active_storage_engine', 'active_queue_storage_schema', 'storage_status',
                    'storage_prepare', 'storage_enter_mixed_transition', 'storage_finalize',
                    'storage_abort', 'storage_auto_finalize_if_fresh', 'canonical_live_backlog',
                    'assert_writable_canonical_storage', 'jobs_compat', 'insert_job_compat',
                    'delete_job_compat', 'release_queue_storage_unique_claim',
                    'queue_storage_payload_tags', 'queue_storage_payload_errors', 'write_jobs_view')
UNION ALL
SELECT 'view: ' || pg_get_viewdef('qel.jobs'::regclass)
UNION ALL
SELECT 'trigger: ' || pg_get_triggerdef(t.oid) FROM pg_trigger AS t WHERE t.tgrelid = 'qel.jobs'::regclass
UNION ALL
SELECT 'table: ' || c.relname || ' ' || string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod), ', ' ORDER BY a.attnum)
FROM pg_class AS c JOIN pg_attribute AS a ON a.attrelid = c.oid AND a.attnum > 0
WHERE c.oid IN ('qel.storage_transition_state'::regclass, 'qel.runtime_storage_backends'::regclass)
GROUP BY c.relname
ORDER BY 1;
SQL
}
diff <(definitions "$url") <(definitions "$staged") >&2 \
  || fail "the upgraded database differs from a database migrated in one go"
echo "ok 2 - the upgraded objects equal those of a database migrated in one go"

state=$(psql -X -At -d "$staged" -c "SELECT state || ' ' || transition_epoch FROM qel.storage_status()")
[ "$state" = "prepared 1" ] || fail "the upgrade changed the transition state: $state"
echo "ok 3 - the upgrade keeps the transition state"
echo "1..3"
