#!/usr/bin/env bash
# The canonical, admin-cache, worker, cron and batch sections of the migration
# texts: re-running them over a migrated database changes nothing, and a
# database upgraded step by step while it holds jobs keeps exact admin caches
# through each generation of cache triggers and ends with the same schema as
# a fresh one.
#
#   migrations.sh DATABASE_URL    (a migrated database)
set -euo pipefail
url=${1:?usage: migrations.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
mig="$root/qel-model/migrations"
work=$(mktemp -d)
scratch_dbs=()
cleanup() {
  local db
  for db in "${scratch_dbs[@]}"; do
    psql -X -q -d "$url" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

. "$here/fixtures/checks.bash"
sql() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$1" -c "$2"; }
# pg_dump marks its output with a random key; drop those lines.
schema_of() { pg_dump --schema-only -d "$1" | grep -v '^\\\(un\)\?restrict '; }
# The includes listed under the first area comment of a version file.
own_includes() {
  awk -v dir="$mig" '
    /^-- canonical schema, admin caches/ { on = 1; next }
    /^--/ { on = 0 }
    on && /^\\ir / { print "\\ir " dir "/" $2 }
  ' "$1"
}

# --- Re-running the texts over a migrated database -------------------------
schema_of "$url" >"$work/before.sql"
versions_before=$(sql "$url" "SELECT string_agg(version || ':' || description || ':' || applied_at, ',' ORDER BY version) FROM qel.schema_version")
rerun_failed=""
for file in "$mig"/V*__*.sql; do
  own_includes "$file" >"$work/rerun.sql"
  [ -s "$work/rerun.sql" ] || continue
  if ! psql -X -q -v ON_ERROR_STOP=1 --single-transaction -d "$url" -f "$work/rerun.sql" >/dev/null 2>"$work/err"; then
    rerun_failed+="$(basename "$file"): $(grep ERROR "$work/err" | head -1) "
  fi
done
check "every version's canonical, admin, worker, cron and batch SQL runs again over a migrated database" "" "$rerun_failed"
schema_of "$url" >"$work/after.sql"
check "running them again leaves the schema unchanged" "" "$(diff "$work/before.sql" "$work/after.sql" | head -20)"
check "running them again records no version" "$versions_before" \
  "$(sql "$url" "SELECT string_agg(version || ':' || description || ':' || applied_at, ',' ORDER BY version) FROM qel.schema_version")"

# --- Upgrading a database that holds jobs ----------------------------------
scratch_db() { # creates an empty database and prints its URL
  local db
  db="qel_migrations_$$_$1"
  sql "$url" "CREATE DATABASE $db" >/dev/null
  echo "$url" | sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$db#"
}
# Registered here: scratch_db runs in a subshell and cannot add to the list.
scratch_dbs+=("qel_migrations_$$_upgraded" "qel_migrations_$$_fresh")
up=$(scratch_db upgraded)
apply() { "$root/test-support/apply-migrations.sh" "${3:-$up}" "$1" "$2" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }; }
cache_drift() { # rows in which the caches and the job tables disagree
  sql "$up" "
    WITH truth AS (
      SELECT 'state' AS what, queue || '/' || state AS key, count(*) AS n FROM qel.jobs GROUP BY 2
      UNION ALL SELECT 'kind', kind, count(*) FROM qel.jobs GROUP BY 2
      UNION ALL SELECT 'queue', queue, count(*) FROM qel.jobs GROUP BY 2),
    cached AS (
      SELECT 'state' AS what, c.queue || '/' || s.state AS key, s.n
      FROM qel.queue_state_counts AS c
      CROSS JOIN LATERAL (VALUES ('scheduled', c.scheduled), ('available', c.available), ('running', c.running),
        ('completed', c.completed), ('retryable', c.retryable), ('failed', c.failed),
        ('cancelled', c.cancelled), ('waiting_external', c.waiting_external)) AS s (state, n)
      WHERE s.n <> 0
      UNION ALL SELECT 'kind', kind, ref_count FROM qel.job_kind_catalog
      UNION ALL SELECT 'queue', queue, ref_count FROM qel.job_queue_catalog)
    SELECT coalesce(string_agg(format('%s %s', what, key), ', '), '')
    FROM ((TABLE truth EXCEPT TABLE cached) UNION (TABLE cached EXCEPT TABLE truth)) AS d"
}
cache_triggers() {
  sql "$up" "SELECT string_agg(tgname, ',' ORDER BY tgname) FROM pg_trigger
             WHERE tgrelid = 'qel.jobs_hot'::regclass AND (tgname LIKE '%admin_metadata%' OR tgname LIKE '%dirty_keys%')"
}
workload() { # a few inserts, moves and deletes in queue and kind names tagged $1
  sql "$up" "
    INSERT INTO qel.jobs (kind, queue, state, run_at) VALUES
      ('$1-send', 'mail', 'available', now()), ('$1-send', 'mail', 'available', now()),
      ('$1-bill', 'billing', 'retryable', now() + interval '1 minute'), ('$1-bill', 'mail', 'running', now());
    UPDATE qel.jobs SET state = 'completed' WHERE kind = '$1-send' AND id = (SELECT min(id) FROM qel.jobs WHERE kind = '$1-send');
    UPDATE qel.jobs_hot SET queue = 'billing' WHERE kind = '$1-bill';
    DELETE FROM qel.jobs WHERE kind = '$1-send' AND state = 'available';" >/dev/null
}

apply 0 3
workload v3
sql "$up" "INSERT INTO qel.runtime_instances (instance_id, pid, version, started_at, snapshot_interval_ms,
             healthy, postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader)
           VALUES (gen_random_uuid(), 1, 'old', now(), 5000, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE);
           INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('nightly', '0 3 * * *', 'report');" >/dev/null

apply 3 4
check "version 4 fills the caches from the jobs already there" "" "$(cache_drift)"
check "version 4 attaches the row-level writer" "trg_jobs_hot_admin_metadata" "$(cache_triggers)"
workload v4
check "the row-level writer keeps the caches exact" "" "$(cache_drift)"

apply 4 5
check "version 5 replaces it with the statement-level writers" \
  "trg_jobs_hot_admin_metadata_delete_stmt,trg_jobs_hot_admin_metadata_insert_stmt,trg_jobs_hot_admin_metadata_update_stmt" \
  "$(cache_triggers)"
workload v5
check "the statement-level writers keep the caches exact" "" "$(cache_drift)"

apply 5 40
check "the final schema has only the dirty-key triggers" \
  "trg_jobs_hot_dirty_keys_delete,trg_jobs_hot_dirty_keys_insert,trg_jobs_hot_dirty_keys_update" \
  "$(cache_triggers)"
check "the caches are exact after the upgrade" "" "$(cache_drift)"
workload v40
sql "$up" "SELECT qel.recompute_dirty_admin_metadata()" >/dev/null
check "the recompute keeps them exact afterwards" "" "$(cache_drift)"
check "an old worker's row reads with the later defaults" "f|{}|{}|canonical|auto" \
  "$(sql "$up" "SELECT maintenance_alive, queue_descriptor_hashes, job_kind_descriptor_hashes, storage_capability, transition_role FROM qel.runtime_instances")"
check "an old schedule reads as coalescing and active" "coalesce||" \
  "$(sql "$up" "SELECT missed_fire_policy, paused_at, paused_by FROM qel.cron_jobs")"
fresh=$(scratch_db fresh)
apply 0 40 "$fresh"
check "the upgraded schema equals a fresh one" "" "$(diff <(schema_of "$fresh") <(schema_of "$up") | head -20)"


# A schedule table from before the missed-fire policy gets it back with the
# behaviour such schedules always had.
sql "$up" "ALTER TABLE qel.cron_jobs DROP COLUMN missed_fire_policy" >/dev/null
psql -X -q -v ON_ERROR_STOP=1 -d "$up" -f "$mig/include/cron/missed_fire_policy.sql" >/dev/null 2>&1
check "the policy is added to schedules that lack it, as coalesce, with its check" "coalesce|1" \
  "$(sql "$up" "SELECT missed_fire_policy, (SELECT count(*) FROM pg_constraint WHERE conname = 'cron_jobs_missed_fire_policy_check') FROM qel.cron_jobs")"

checks_summary
