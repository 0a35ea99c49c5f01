#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of `qel serve` on two
# routes that do no database work per request: GET /api/capabilities and a
# cached GET /api/stats (one count per hour: --cache-ttl 3600). Beside each,
# nginx serving the same bytes as a static file on another port, driven by
# the same wrk run settings (64 connections, keep-alive) on the same machine.
#
#   bench/http.sh [ADMIN_URL] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
seconds=${2:-10}
connections=64
threads=2
qel=${QEL_BIN:-build/qel-cli/qel}
bench_require wrk nginx "$qel"
bench_init "${1:-}"

work=$(mktemp -d)
chmod 0755 "$work"
qel_pid= nginx_pid=
stop_servers() {
  [ -n "$qel_pid" ] && kill "$qel_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
  bench_cleanup
}
trap stop_servers EXIT

url=$(bench_db http)
psql -X -q -d "$url" -c "INSERT INTO qel.jobs (kind, queue) SELECT 'k' || (i % 5), 'q' || (i % 3) FROM generate_series(1, 1000) i; SELECT qel.refresh_admin_metadata();" >/dev/null

qel_port=$(bench_free_port)
NO_COLOR=1 "$qel" --database-url "$url" serve --port "$qel_port" --cache-ttl 3600 >"$work/qel.log" 2>&1 &
qel_pid=$!
bench_wait_http "$qel_port"

mkdir -p "$work/root/api"
curl -s "http://127.0.0.1:$qel_port/api/capabilities" >"$work/root/api/capabilities"
curl -s "http://127.0.0.1:$qel_port/api/stats" >"$work/root/api/stats"
chmod -R a+rX "$work/root"

nginx_port=$(bench_free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
bench_wait_http "$nginx_port"

# "rps p99_ms" of one wrk run.
measure() {
  local out rps p99
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

printf '%-20s %12s %10s %12s %10s %8s\n' route "qel rps" "qel p99" "nginx rps" "nginx p99" ratio
for path in /api/capabilities /api/stats; do
  measure "http://127.0.0.1:$qel_port$path" >/dev/null  # warm-up
  read -r ours ours_p99 < <(measure "http://127.0.0.1:$qel_port$path")
  read -r ref ref_p99 < <(measure "http://127.0.0.1:$nginx_port$path")
  printf '%-20s %12.0f %8.2fms %12.0f %8.2fms %8.2f\n' "$path" "$ours" "$ours_p99" "$ref" "$ref_p99" \
    "$(echo "$ours / $ref" | bc -l)"
done
