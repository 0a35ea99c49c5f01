#!/usr/bin/env bash
# Reads through the view qel.jobs in queue storage at one million jobs (half
# completed the compact way, a tenth running under open compact claims, the
# rest waiting; 16 lanes), against the same reads through qel.jobs in the
# canonical engine with as many jobs, on the same server:
#   - a lookup by id (a random id of the million, each figure the mean of
#     pgbench, one connection, prepared statements);
#   - the newest 20 jobs (ORDER BY id DESC LIMIT 20).
# Queue storage is measured twice: on tables that were never analyzed (what
# a freshly filled or freshly migrated installation has), then after
# ANALYZE. The plans of both reads, the statements the view runs per job
# included (through auto_explain), are printed for both states and must be
# the same.
#
#   bench/jobs_view_queue_storage.sh [ADMIN_URL] [ROWS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
rows=${2:-1000000}
seconds=${3:-10}
bench_init "${1:-}"

work=$(mktemp -d)
trap 'rm -rf "$work"; bench_cleanup' EXIT

qs_url=$(bench_db qs)
bench_queue_storage "$qs_url"
# Autovacuum must not analyze behind the first measurement's back.
psql -X -q -v ON_ERROR_STOP=1 -d "$qs_url" -f qel-model/tests/sql/compat/fixtures/without_autovacuum.sql >/dev/null
echo "loading $rows jobs into queue storage ..." >&2
psql -X -q -v ON_ERROR_STOP=1 -v rows="$rows" -d "$qs_url" -f bench/lib/queue_storage_jobs.sql

canon_url=$(bench_db canonical)
echo "loading $rows canonical jobs ..." >&2
psql -X -q -v ON_ERROR_STOP=1 -d "$canon_url" >/dev/null <<SQL
INSERT INTO qel.jobs_hot (kind, queue, args, state, priority, attempt, run_at, attempted_at, finalized_at,
                          created_at, metadata, tags)
SELECT 'bench_kind_' || (g % 20), 'bench', jsonb_build_object('n', g),
       CASE WHEN g <= $rows / 2 THEN 'completed' WHEN g <= $rows * 6 / 10 THEN 'running'
            ELSE 'available' END::qel.job_state,
       2, CASE WHEN g <= $rows * 6 / 10 THEN 1 ELSE 0 END, now() - interval '1 hour',
       CASE WHEN g <= $rows * 6 / 10 THEN now() - interval '30 minutes' END,
       CASE WHEN g <= $rows / 2 THEN now() - interval '20 minutes' END,
       now() - interval '1 hour', '{"source": "bench"}', ARRAY['bench']
FROM generate_series(1, $rows) AS g;
VACUUM ANALYZE qel.jobs_hot;
SQL

printf '\\set id random(1, %s)\nSELECT * FROM qel.jobs WHERE id = :id;\n' "$rows" >"$work/lookup.sql"
printf 'SELECT * FROM qel.jobs ORDER BY id DESC LIMIT 20;\n' >"$work/newest.sql"

latency() { # url, script: mean latency in ms
  pgbench -n -M prepared -c 1 -T "$seconds" -f "$work/$2.sql" "$1" 2>/dev/null \
    | awk '/latency average/ { print $4 }'
}

# The plans of a read: the view's own and, through auto_explain, those of
# every statement it runs per job, without costs or row counts.
plans() { # url, query
  psql -X -q -d "$1" 2>&1 >/dev/null <<SQL | grep -v -E '^(LOG|DETAIL|CONTEXT|STATEMENT):|^\s*$' \
    | sed -E 's/  \(cost=[^)]*\)//; s/ \(rows=[^)]*\)//' || true
LOAD 'auto_explain';
SET auto_explain.log_min_duration = 0;
SET auto_explain.log_nested_statements = on;
SET client_min_messages = log;
$2;
SQL
}

probe_id=$(( rows / 16 * 4 + 1 ))  # a completed job
lookup_sql="SELECT * FROM qel.jobs WHERE id = $probe_id"
newest_sql="SELECT * FROM qel.jobs ORDER BY id DESC LIMIT 20"

plans "$qs_url" "$lookup_sql" >"$work/lookup.before"
plans "$qs_url" "$newest_sql" >"$work/newest.before"
ours_lookup_before=$(latency "$qs_url" lookup)
ours_newest_before=$(latency "$qs_url" newest)

psql -X -q -d "$qs_url" -c "ANALYZE"
plans "$qs_url" "$lookup_sql" >"$work/lookup.after"
plans "$qs_url" "$newest_sql" >"$work/newest.after"
ours_lookup_after=$(latency "$qs_url" lookup)
ours_newest_after=$(latency "$qs_url" newest)

ref_lookup=$(latency "$canon_url" lookup)
ref_newest=$(latency "$canon_url" newest)

# How each relation that holds rows is read, from a plan: its index, or
# "seq" for a scan of the whole relation. Relations that ANALYZE found empty
# or holding one row (the routing state) are left out: the planner reads
# such a table whole once it knows its size, which costs nothing.
access_paths() { # plan file, file of empty relations
  awk '
    /Bitmap Heap Scan on / { for (i = 1; i <= NF; i++) if ($i == "on") heap = $(i + 1); next }
    /Bitmap Index Scan on / { for (i = 1; i <= NF; i++) if ($i == "on") print heap " index " $(i + 1); next }
    /Index (Only )?Scan (Backward )?using / {
      for (i = 1; i <= NF; i++) { if ($i == "using") idx = $(i + 1); if ($i == "on") rel = $(i + 1) }
      print rel " index " idx; next }
    /Seq Scan on / { for (i = 1; i <= NF; i++) if ($i == "on") print $(i + 1) " seq"; next }
  ' "$1" | grep -v -w -F -f "$2" | sort -u
}
psql -X -At -d "$qs_url" -c "SELECT c.relname FROM pg_class AS c
                             WHERE c.relnamespace IN ('qel'::regnamespace) AND c.relkind = 'r' AND c.reltuples <= 1" \
  >"$work/empty"

echo "plans of a lookup by id in queue storage after ANALYZE (the view, then the statements it runs per job):"
cat "$work/lookup.after"
for read in lookup newest; do
  access_paths "$work/$read.before" "$work/empty" >"$work/$read.paths.before"
  access_paths "$work/$read.after" "$work/empty" >"$work/$read.paths.after"
  if diff -u "$work/$read.paths.before" "$work/$read.paths.after" >"$work/$read.diff"; then
    echo "the $read reads every relation that holds rows the same way before and after ANALYZE:"
    sed 's/^/    /' "$work/$read.paths.after"
  else
    echo "the $read reads relations differently before and after ANALYZE:"
    cat "$work/$read.diff"
  fi
  if grep -q ' seq$' "$work/$read.paths.after"; then
    echo "the $read reads a relation that holds rows in full"
  fi
done

printf '\njobs: %s (queue storage: %s completed, %s running, %s waiting)\n' "$rows" \
  "$(( rows / 2 ))" "$(( rows / 10 ))" "$(( rows - rows / 2 - rows / 10 ))"
printf '%-34s %12s %12s %12s\n' "" "qs before" "qs after" "canonical"
printf '%-34s %9s ms %9s ms %9s ms\n' "lookup by id through qel.jobs" "$ours_lookup_before" "$ours_lookup_after" "$ref_lookup"
printf '%-34s %9s ms %9s ms %9s ms\n' "newest 20 through qel.jobs" "$ours_newest_before" "$ours_newest_after" "$ref_newest"
