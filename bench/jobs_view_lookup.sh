#!/usr/bin/env bash
# Lookup by id through the view qel.jobs on a canonical database of one
# million jobs, against the primary-key lookup on qel.jobs_hot and against a
# scan of the compatibility function (what the view cost when it was defined
# over that function alone). Each figure is pgbench's mean latency of one
# single-row SELECT for a random id; a last figure reads the newest 20 jobs
# through the view (the ordered primary-key scans merged).
#
#   bench/jobs_view_lookup.sh [ADMIN_URL] [ROWS] [SECONDS]
#
# ADMIN_URL: a server to create the benchmark database on (dropped again);
# without it a throwaway cluster is started. ROWS defaults to 1000000,
# SECONDS (per measurement) to 10.
set -euo pipefail
cd "$(dirname "$0")/.."
admin=${1:-}
rows=${2:-1000000}
seconds=${3:-10}

if [ -z "$admin" ]; then
  dir=/tmp/qel-bench-view-$$
  test-support/pg-cluster.sh start "$dir" >/dev/null
  trap 'test-support/pg-cluster.sh stop "$dir"' EXIT
  admin=$(test-support/pg-cluster.sh url "$dir")
fi

db=qel_bench_jobs_view_$$
url=$(echo "$admin" | sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$db#")
psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE $db"
cleanup_db() { psql -X -q -d "$admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true; }
if [ -n "${dir:-}" ]; then
  trap 'cleanup_db; test-support/pg-cluster.sh stop "$dir"' EXIT
else
  trap cleanup_db EXIT
fi

echo "migrating $db ..." >&2
test-support/apply-migrations.sh "$url" >/dev/null 2>&1

echo "loading $rows canonical jobs ..." >&2
psql -X -q -v ON_ERROR_STOP=1 -d "$url" <<SQL
INSERT INTO qel.jobs_hot (kind, queue, args, state, priority, attempt, run_at, attempted_at,
                          finalized_at, created_at, metadata, tags)
SELECT 'bench_kind_' || (g % 20), 'queue_' || (g % 10), jsonb_build_object('n', g),
       (ARRAY['completed', 'completed', 'completed', 'failed', 'cancelled'])[1 + g % 5]::qel.job_state,
       1 + g % 4, 1, now() - interval '1 hour', now() - interval '1 hour', now(),
       now() - interval '2 hours', '{"source": "bench"}', ARRAY['bench']
FROM generate_series(1, $rows) AS g;
INSERT INTO qel.scheduled_jobs (kind, queue, state, run_at)
SELECT 'bench_later', 'queue_0', 'scheduled', now() + interval '1 day'
FROM generate_series(1, $rows / 100);
VACUUM ANALYZE qel.jobs_hot;
VACUUM ANALYZE qel.scheduled_jobs;
SQL

max_id=$(psql -X -At -d "$url" -c "SELECT max(id) FROM qel.jobs_hot")
scripts=$(mktemp -d)
printf '\\set id random(1, %s)\nSELECT * FROM qel.jobs WHERE id = :id;\n' "$max_id" >"$scripts/view.sql"
printf '\\set id random(1, %s)\nSELECT * FROM qel.jobs_hot WHERE id = :id;\n' "$max_id" >"$scripts/table.sql"
printf '\\set id random(1, %s)\nSELECT * FROM qel.jobs_compat() WHERE id = :id;\n' "$max_id" >"$scripts/function.sql"
printf 'SELECT * FROM qel.jobs ORDER BY id DESC LIMIT 20;\n' >"$scripts/newest.sql"

latency() { # mean latency in ms of one script
  pgbench -n -M prepared -c 1 -T "$2" -f "$scripts/$1.sql" "$url" 2>/dev/null \
    | awk '/latency average/ { print $4 }'
}

echo "plan of the view lookup:" >&2
psql -X -At -d "$url" -c "EXPLAIN (ANALYZE, COSTS OFF, SUMMARY ON) SELECT * FROM qel.jobs WHERE id = 4242" >&2

view=$(latency view "$seconds")
table=$(latency table "$seconds")
function=$(latency function "$(( seconds < 5 ? seconds : 5 ))")
newest=$(latency newest "$seconds")
rm -rf "$scripts"

printf 'jobs: %s canonical (plus %s scheduled)\n' "$rows" "$(( rows / 100 ))"
printf 'lookup by id through qel.jobs:           %8s ms\n' "$view"
printf 'lookup by id on qel.jobs_hot (pkey):     %8s ms\n' "$table"
printf 'lookup by id through qel.jobs_compat():  %8s ms\n' "$function"
printf 'newest 20 jobs through qel.jobs:         %8s ms\n' "$newest"
