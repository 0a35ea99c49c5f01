#!/usr/bin/env bash
# What the job rollups' and the outcome history's statement triggers cost the
# canonical write path:
# enqueue (statements of 1,000 jobs through qel.jobs) and the workers'
# claim-and-complete cycle (pgbench, CLIENTS workers, batches of 10, on JOBS
# waiting jobs), each on a database with the triggers and on one with them
# disabled, rounds alternating which goes first. Prints jobs per second of
# both and their ratio, the median over ROUNDS (default 3); the goal is a
# ratio of at least 0.95.
#
#   bench/rollups_write_path.sh [JOBS] [ROUNDS] [CLIENTS] [ADMIN_URL]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-50000}
rounds=${2:-3}
clients=${3:-8}
qel=${QEL_BIN:-build/qel-cli/qel}
source bench/lib/common.sh
bench_require pgbench psql "$qel"
bench_init "${4:-}"
work=$(mktemp -d)
trap 'bench_cleanup; rm -rf "$work"' EXIT
"$qel" --database-url "$(bench_db_url "${bench_prefix}_template")" migrate >/dev/null

{ grep -v '^--' bench/lib/canonical_claim.sql
  echo "SELECT count(*) AS n, COALESCE(array_agg(id), '{}') AS ids FROM claimed \gset"
  echo "\if :n > 0"
  echo "UPDATE qel.jobs_hot SET state = 'completed', finalized_at = clock_timestamp()"
  echo "WHERE id = ANY(':ids'::bigint[]) AND state = 'running';"
  echo "\else"; echo "\sleep 10 ms"; echo "\endif"; } | sed "s/:queue/'bench'/; s/:batch/10/" >"$work/cycle.sql"
echo "INSERT INTO qel.jobs (kind, queue, args) SELECT 'bench_job', 'bench', jsonb_build_object('n', g) FROM generate_series(1, 1000) AS g;" \
  >"$work/enqueue.sql"

# One round of one side: prints "enqueue_jobs_per_s cycle_jobs_per_s".
side() { # with|without
  local url started enq cyc
  url=$(bench_db "rollups_$1")
  if [ "$1" = without ]; then
    psql -X -q -d "$url" -c "ALTER TABLE qel.jobs_hot DISABLE TRIGGER qel_admin_job_rollups_insert;
      ALTER TABLE qel.jobs_hot DISABLE TRIGGER qel_admin_job_rollups_update;
      ALTER TABLE qel.jobs_hot DISABLE TRIGGER qel_admin_job_rollups_delete;
      ALTER TABLE qel.jobs_hot DISABLE TRIGGER qel_admin_job_outcomes_insert;
      ALTER TABLE qel.jobs_hot DISABLE TRIGGER qel_admin_job_outcomes_update;
      ALTER TABLE qel.jobs_hot DISABLE TRIGGER qel_admin_job_outcomes_delete"
  fi
  started=$(date +%s.%N)
  pgbench -n -c1 -t $(( jobs / 1000 )) -f "$work/enqueue.sql" "$url" >/dev/null 2>&1
  enq=$(echo "$jobs / ($(date +%s.%N) - $started)" | bc -l)
  psql -X -q -d "$url" -c "VACUUM ANALYZE qel.jobs_hot"
  started=$(date +%s.%N)
  # Until every job is completed: each client stops after its share of claims.
  pgbench -n -c"$clients" -j"$clients" -t $(( jobs / 10 / clients + 20 )) -f "$work/cycle.sql" "$url" >/dev/null 2>&1
  local done_jobs
  done_jobs=$(psql -X -qAt -d "$url" -c "SELECT count(*) FROM qel.jobs_hot WHERE state = 'completed'")
  cyc=$(echo "$done_jobs / ($(date +%s.%N) - $started)" | bc -l)
  psql -X -q -d "$bench_admin" -c "DROP DATABASE ${bench_prefix}_rollups_$1 WITH (FORCE)"
  printf '%.0f %.0f\n' "$enq" "$cyc"
}

enq_ratios=()
cyc_ratios=()
printf '%-6s %14s %14s %14s %14s\n' round "enq with/s" "enq without/s" "cycle with/s" "cycle w/o/s"
for r in $(seq "$rounds"); do
  if [ $(( r % 2 )) = 1 ]; then read -r ew cw < <(side with); read -r eo co < <(side without)
  else read -r eo co < <(side without); read -r ew cw < <(side with); fi
  printf '%-6s %14s %14s %14s %14s\n' "$r" "$ew" "$eo" "$cw" "$co"
  enq_ratios+=("$(echo "$ew / $eo" | bc -l)")
  cyc_ratios+=("$(echo "$cw / $co" | bc -l)")
done
echo -n "enqueue, with / without: "; bench_median_line "${enq_ratios[@]}"
echo -n "claim and complete, with / without: "; bench_median_line "${cyc_ratios[@]}"
