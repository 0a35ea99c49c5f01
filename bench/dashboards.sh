#!/usr/bin/env bash
# Every route the web UI polls, cold, in both engines, at each job count of
# SIZES (default "1000000"; "1000000 10000000" for the full comparison):
#   1. seeds a database per engine and size with the dashboard mix (60%
#      completed, 15% available, 10% scheduled or retryable, 5% failed or
#      dead-lettered, 5% cancelled, 5% running or waiting for a callback;
#      20 queues, 50 kinds) straight into the tables (never through
#      qel.jobs), and prints how long that took and the disk it uses;
#   2. times each route through `qel serve --cache-ttl 0` with one client
#      on warm buffers (wrk, one connection, SECONDS per route, after one
#      warming pass): median and p99 in milliseconds;
#   3. prints every size's figures side by side, with the goal at the
#      largest size: p99 at most 20 ms and a median at most 1.2 times
#      (plus 2 ms) the smallest size's median.
# Build first (scripts/build.sh).
#
#   bench/dashboards.sh [SIZES] [SECONDS] [ADMIN_URL]
# ENGINES="canonical" (or "queue_storage") times one engine only.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=${1:-1000000}
seconds=${2:-5}
qel=${QEL_BIN:-build/qel-cli/qel}
source bench/lib/common.sh
bench_require wrk psql "$qel"
bench_init "${3:-}"
# The program's own history (the rollups and their triggers) on top of the
# shared catalogue the template already has.
if [ "${ROLLUPS:-1}" != 0 ]; then
  "$qel" --database-url "$(bench_db_url "${bench_prefix}_template")" migrate >/dev/null
fi
work=$(mktemp -d)
trap 'bench_cleanup; rm -rf "$work"' EXIT

routes=(/api/stats /api/stats/queues /api/stats/kinds /api/stats/timeseries /api/queues /api/queues/runtime
        /api/runtime /api/kinds /api/storage /api/cron /api/dlq/depth "/api/jobs?limit=20"
        "/api/stats/history?range=1h" "/api/stats/history?range=24h" "/api/stats/history?range=7d"
        /api/stats/top-errors)
for state in scheduled available running completed retryable failed cancelled waiting_external; do
  routes+=("/api/jobs?limit=20&state=$state")
done

# Cron schedules, descriptors and one runtime per queue, as a fleet leaves them.
fleet() {
  psql -X -q -o /dev/null -v ON_ERROR_STOP=1 -d "$1" <<'SQL'
INSERT INTO qel.cron_jobs (name, cron_expr, timezone, kind, queue)
SELECT 'cron_' || g, (ARRAY['*/5 * * * *', '0 2 * * *', '15 */4 * * 1-5', '0 0 1 * *'])[1 + g % 4],
       (ARRAY['UTC', 'Europe/Berlin', 'America/New_York'])[1 + g % 3], 'kind_' || (g % 50), 'queue_' || (g % 20)
FROM generate_series(1, 200) AS g;
INSERT INTO qel.queue_descriptors (queue, display_name, descriptor_hash)
SELECT 'queue_' || g, 'Queue ' || g, 'h' FROM generate_series(0, 19) AS g;
INSERT INTO qel.job_kind_descriptors (kind, display_name, descriptor_hash)
SELECT 'kind_' || g, 'Kind ' || g, 'h' FROM generate_series(0, 49) AS g;
SQL
}

seed() { # ENGINE SIZE -> URL on stdout; timings on stderr
  local url started
  url=$(bench_db "dash_$1_$2")
  [ "$1" = queue_storage ] && bench_queue_storage "$url"
  started=$(date +%s.%N)
  if [ "$1" = canonical ]; then
    psql -X -q -o /dev/null -v ON_ERROR_STOP=1 -v rows="$2" -d "$url" -f bench/lib/dashboards_canonical.sql
    psql -X -q -o /dev/null -v ON_ERROR_STOP=1 -d "$url" -c "SELECT qel.refresh_admin_metadata()"
  else
    psql -X -q -o /dev/null -v ON_ERROR_STOP=1 -v rows="$2" -d "$url" -f bench/lib/dashboards_queue_storage.sql
    "$qel" --database-url "$url" storage rebuild-terminal-counters >/dev/null 2>&1
  fi
  psql -X -q -o /dev/null -v ON_ERROR_STOP=1 -d "$url" -c "VACUUM ANALYZE"
  fleet "$url"
  printf '%s %s: seeded in %.0f s, database %s\n' "$1" "$2" "$(echo "$(date +%s.%N) - $started" | bc -l)" \
    "$(psql -X -qAt -d "$url" -c "SELECT pg_size_pretty(pg_database_size(current_database()))")" >&2
  echo "$url"
}

ms() { # wrk's "1.23ms" / "456.00us" / "1.20s" in milliseconds
  awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us/, "", v); print v / 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v); print v + 0 } else if (v ~ /m$/) { sub(/m/, "", v); print v * 60000 } else { sub(/s/, "", v); print v * 1000 } }'
}

measure() { # ENGINE SIZE URL: writes "route median p99" lines to $work/ENGINE.SIZE
  local r out
  bench_serve "$3" "$work"
  : >"$work/$1.$2"
  for r in "${routes[@]}"; do
    curl -s -o /dev/null "http://127.0.0.1:$port$r"  # warms the buffers and the pool
    out=$(wrk -t1 -c1 -d"${seconds}s" --timeout 120s --latency "http://127.0.0.1:$port$r")
    if grep -q "^ *0 requests in" <<<"$out"; then
      # Slower than the whole window: one request, timed alone.
      one=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port$r")
      one=$(echo "$one * 1000" | bc -l)
      echo "$r $one $one" >>"$work/$1.$2"
    else
      echo "$r $(ms "$(awk '$1 == "50%" {print $2}' <<<"$out")") $(ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")" \
        >>"$work/$1.$2"
    fi
  done
  bench_stop_servers
}

read -r -a size_list <<<"$sizes"
for engine in ${ENGINES:-canonical queue_storage}; do
  for n in "${size_list[@]}"; do
    url=$(seed "$engine" "$n")
    measure "$engine" "$n" "$url"
    # Frees the disk before the next size.
    psql -X -q -d "$bench_admin" -c "DROP DATABASE IF EXISTS ${bench_prefix}_dash_${engine}_${n} WITH (FORCE)"
  done
  first=${size_list[0]}
  last=${size_list[${#size_list[@]}-1]}
  echo "== $engine, cold (--cache-ttl 0, one client), milliseconds"
  header=$(printf '%-44s' route)
  for n in "${size_list[@]}"; do header+=$(printf ' %11s %11s' "med@$n" "p99@$n"); done
  echo "$header   goal at $last"
  for r in "${routes[@]}"; do
    line=$(printf '%-44s' "$r")
    for n in "${size_list[@]}"; do
      line+=$(awk -v r="$r" '$1 == r { printf " %11.2f %11.2f", $2, $3 }' "$work/$engine.$n")
    done
    verdict=$(awk -v r="$r" '
      NR == FNR { if ($1 == r) base = $2; next } $1 == r { med = $2; p99 = $3 }
      END { print (p99 <= 20 && med <= 1.2 * base + 2) ? "met" : "MISSED" }' "$work/$engine.$first" "$work/$engine.$last")
    echo "$line   $verdict"
  done
done
