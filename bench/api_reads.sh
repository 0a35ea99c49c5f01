#!/usr/bin/env bash
# The dashboard reads of the admin API on a canonical database of N jobs
# (mixed states, 20 queues, 50 kinds, 200 cron schedules, one runtime
# instance per queue), driven by wrk:
#   1. warm: `qel serve --cache-ttl 3600`, 32 connections, SECONDS per route:
#      requests per second and p99 (the five cached reads never reach the
#      database; the others do on every request);
#   2. cold: `qel serve --cache-ttl 0`, one connection, so that no load is
#      shared: mean latency per request beside pgbench running the raw SQL of
#      the same answer, one client, in the same run;
#   3. the count a dashboard would make without the admin caches: count(*)
#      over qel.jobs by state, timed the same way.
# Build first (scripts/build.sh).
#
#   bench/api_reads.sh [N] [SECONDS] [ADMIN_URL]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-5000000}
seconds=${2:-10}
qel=${QEL_BIN:-build/qel-cli/qel}
source bench/lib/common.sh
bench_require wrk pgbench "$qel"
bench_init "${3:-}"

work=$(mktemp -d)
qel_pid=
stop_server() {
  if [ -n "$qel_pid" ]; then kill "$qel_pid" 2>/dev/null || true; wait "$qel_pid" 2>/dev/null || true; fi
  qel_pid=
}
finish() { stop_server; rm -rf "$work"; bench_cleanup; }
trap finish EXIT

start_server() { # TTL
  port=$(bench_free_port)
  NO_COLOR=1 SPDLOG_LEVEL=warn "$qel" --database-url "$url" serve --port "$port" --cache-ttl "$1" >"$work/qel.log" 2>&1 &
  qel_pid=$!
  bench_wait_http "$port" /api/capabilities || { cat "$work/qel.log" >&2; exit 1; }
}

url=$(bench_db api_reads)
echo "loading $n canonical jobs ..." >&2
bench_load_canonical "$url" "$n"
psql -X -q -o /dev/null -v ON_ERROR_STOP=1 -d "$url" <<SQL
INSERT INTO qel.cron_jobs (name, cron_expr, timezone, kind, queue)
SELECT 'cron_' || g, (ARRAY['*/5 * * * *', '0 2 * * *', '15 */4 * * 1-5', '0 0 1 * *'])[1 + g % 4],
       (ARRAY['UTC', 'Europe/Berlin', 'America/New_York'])[1 + g % 3], 'kind_' || (g % 50), 'queue_' || (g % 20)
FROM generate_series(1, 200) AS g;
INSERT INTO qel.queue_descriptors (queue, display_name, descriptor_hash)
SELECT 'queue_' || g, 'Queue ' || g, 'h' FROM generate_series(0, 19) AS g;
INSERT INTO qel.job_kind_descriptors (kind, display_name, descriptor_hash)
SELECT 'kind_' || g, 'Kind ' || g, 'h' FROM generate_series(0, 49) AS g;
INSERT INTO qel.runtime_instances (instance_id, pid, version, started_at, last_seen_at, snapshot_interval_ms, healthy,
                                   postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader,
                                   storage_capability, transition_role, queues, queue_descriptor_hashes)
SELECT gen_random_uuid(), g, 'bench', now() - interval '1 day', now(), 1000, TRUE, TRUE, TRUE, TRUE, FALSE, g = 0,
       'canonical', 'auto',
       jsonb_build_array(jsonb_build_object('queue', 'queue_' || g, 'in_flight', g, 'overflow_held', NULL, 'config',
         jsonb_build_object('mode', 'weighted', 'max_workers', 8, 'min_workers', NULL, 'weight', 1,
                            'global_max_workers', NULL, 'poll_interval_ms', 1000, 'deadline_duration_secs', 300,
                            'priority_aging_interval_secs', 60, 'claimers', NULL, 'claim_batch_size', NULL,
                            'dlq_enabled', NULL, 'rate_limit', NULL))),
       jsonb_build_object('queue_' || g, 'h')
FROM generate_series(0, 19) AS g;
SELECT qel.refresh_admin_metadata();
VACUUM ANALYZE;
SQL
job_id=$(psql -X -qAt -d "$url" -c "SELECT max(id) / 2 FROM qel.jobs_hot")

routes=(/api/stats /api/queues /api/queues/runtime /api/runtime /api/storage
        /api/kinds /api/cron "/api/jobs?limit=20" "/api/jobs/$job_id" /api/stats/timeseries)

# The raw SQL of each route's answer, as the route's own statements read it.
raw_sql() {
  case "$1" in
    /api/stats) echo "SELECT sum(scheduled), sum(available), sum(running), sum(completed), sum(retryable), sum(failed), sum(cancelled), sum(waiting_external) FROM qel.queue_state_counts;" ;;
    /api/queues) cat bench/lib/api_reads_queues.sql ;;
    /api/queues/runtime|/api/runtime) echo "SELECT instance_id, hostname, pid, version, storage_capability, transition_role, started_at, last_seen_at, snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, maintenance_alive, shutting_down, leader, global_max_workers, queues FROM qel.runtime_instances ORDER BY leader DESC, last_seen_at DESC, started_at DESC;" ;;
    /api/storage) cat bench/lib/api_reads_storage.sql ;;
    /api/kinds) cat bench/lib/api_reads_kinds.sql ;;
    /api/cron) echo "SELECT * FROM qel.cron_jobs ORDER BY name;" ;;
    /api/jobs\?limit=20) echo "SELECT * FROM qel.jobs ORDER BY id DESC LIMIT 20;" ;;
    /api/jobs/*) echo "SELECT * FROM qel.jobs WHERE id = $job_id;" ;;
    /api/stats/timeseries) echo "SELECT date_trunc('minute', created_at) AS bucket, state, count(*) AS count FROM qel.jobs WHERE created_at >= now() - make_interval(mins => 60) GROUP BY bucket, state ORDER BY bucket;" ;;
  esac
}

ms() { # wrk's "1.23ms" / "456.00us" / "1.20s" in milliseconds
  awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us/, "", v); print v / 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v); print v + 0 } else { sub(/s/, "", v); print v * 1000 } }'
}
wrk_run() { # CONNECTIONS URL -> "rps p99_ms mean_ms"
  local threads=$(( $1 < 2 ? 1 : 2 )) out
  out=$(wrk -t"$threads" -c"$1" -d"${seconds}s" --timeout 60s --latency "$2")
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(ms "$(awk '$1 == "99%" {print $2}' <<<"$out")") $(ms "$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")")"
}
pgbench_ms() { # SQL-FILE -> mean latency in ms, one client
  pgbench -n -c1 -T"$seconds" -f "$1" "$url" 2>/dev/null | awk '/^latency average/ {print $4}'
}

echo "== $n canonical jobs, warm: --cache-ttl 3600, 32 connections, ${seconds}s per route"
start_server 3600
printf '%-24s %10s %10s\n' route rps "p99 ms"
for r in "${routes[@]}"; do
  wrk_run 32 "http://127.0.0.1:$port$r" >/dev/null 2>&1 || true  # fills the cache, warms the pool
  read -r rps p99 _ < <(wrk_run 32 "http://127.0.0.1:$port$r")
  printf '%-24s %10.0f %10.2f\n' "$r" "$rps" "$p99"
done
stop_server

echo "== $n canonical jobs, cold: --cache-ttl 0, one connection, beside the raw SQL (pgbench, one client)"
start_server 0
# What one request costs before any database work: the HTTP exchange with
# wrk and the server's dispatch, on a route that reads nothing. The last
# column sets it aside.
read -r _ _ floor < <(wrk_run 1 "http://127.0.0.1:$port/api/capabilities")
printf '%-24s %10.2f (no database: the floor of one request)\n' /api/capabilities "$floor"
printf '%-24s %10s %10s %10s %14s\n' route "ours ms" "raw ms" ratio "above floor"
for r in "${routes[@]}"; do
  raw_sql "$r" >"$work/raw.sql"
  read -r _ _ ours < <(wrk_run 1 "http://127.0.0.1:$port$r")
  raw=$(pgbench_ms "$work/raw.sql")
  printf '%-24s %10.2f %10.2f %10.2f %14.2f\n' "$r" "$ours" "$raw" "$(echo "$ours / $raw" | bc -l)" \
    "$(echo "($ours - $floor) / $raw" | bc -l)"
done
stop_server

echo "== counting rows instead: count(*) over qel.jobs by state (pgbench, one client)"
echo "SELECT state, count(*) FROM qel.jobs GROUP BY state;" >"$work/count.sql"
printf '%-24s %10.2f ms\n' "count(*) by state" "$(pgbench_ms "$work/count.sql")"
