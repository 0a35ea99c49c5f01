# Shared set-up of the benchmark scripts: a throwaway cluster (unless an
# admin URL is given), a migrated template database, and fresh databases
# copied from it. Source it after `set -euo pipefail` and `cd` to the
# repository root; it defines:
#   bench_init ADMIN_URL_OR_EMPTY   start or adopt a server, migrate the template
#   bench_db NAME                   a fresh database from the template; prints its URL
#   bench_db_url NAME               the URL of a database on that server
#   bench_queue_storage URL         route the database to the default substrate
#   bench_load_canonical URL N      N canonical jobs in mixed states, 20 queues, 50 kinds
#   bench_free_port                 a free TCP port on 127.0.0.1
#   bench_wait_http PORT [PATH]     wait until a server answers on the port
#   bench_serve URL LOG_DIR         `qel serve --cache-ttl 0` on the database; sets $port
#   bench_stop_servers              stop every server bench_serve started
# Every database made here is dropped when the script exits.

bench_admin=
bench_dir=
bench_prefix=qel_bench_$$
bench_dbs=()

bench_servers=()

bench_cleanup() {
  local db
  bench_stop_servers
  for db in "${bench_dbs[@]}"; do
    psql -X -q -d "$bench_admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  done
  if [ -n "$bench_dir" ]; then test-support/pg-cluster.sh stop "$bench_dir"; fi
}

bench_db_url() {
  echo "$bench_admin" | sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$1#"
}

bench_init() {
  bench_admin=${1:-}
  trap bench_cleanup EXIT
  if [ -z "$bench_admin" ]; then
    bench_dir=/tmp/qel-bench-$$
    test-support/pg-cluster.sh start "$bench_dir" >/dev/null
    bench_admin=$(test-support/pg-cluster.sh url "$bench_dir")
  fi
  bench_dbs+=("${bench_prefix}_template")
  psql -X -q -v ON_ERROR_STOP=1 -d "$bench_admin" -c "CREATE DATABASE ${bench_prefix}_template"
  echo "migrating the template database ..." >&2
  test-support/apply-migrations.sh "$(bench_db_url "${bench_prefix}_template")" >/dev/null 2>&1
  psql -X -q -v ON_ERROR_STOP=1 -d "$(bench_db_url "${bench_prefix}_template")" \
    -f qel-model/tests/sql/fixtures/worker.sql >/dev/null
}

bench_db() {
  local db=${bench_prefix}_$1
  psql -X -q -d "$bench_admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  psql -X -q -v ON_ERROR_STOP=1 -d "$bench_admin" -c "CREATE DATABASE $db TEMPLATE ${bench_prefix}_template"
  bench_dbs+=("$db")
  bench_db_url "$db"
}

# Routes a database to the default substrate as an operator would.
bench_queue_storage() {
  psql -X -q -v ON_ERROR_STOP=1 -d "$1" -f qel-model/tests/sql/compat/fixtures/enter_queue_storage.sql >/dev/null
}

# N canonical jobs: 20 queues, 50 kinds, mostly completed, some failed,
# cancelled, available and running, created over the last three hours in id
# order, as jobs arrive; then the admin caches refreshed and the tables
# analysed. Jobs finish at one steady rate, a million per 30 days, so a
# larger table is a longer history, not a busier hour: the last hour holds
# about 600 completions at any size from a million up (fewer below).
# Comparing sizes then compares what the size costs, and not the load.
bench_load_canonical() {
  psql -X -q -o /dev/null -v ON_ERROR_STOP=1 -d "$1" <<SQL
INSERT INTO qel.jobs_hot (kind, queue, args, state, priority, attempt, run_at, attempted_at, finalized_at,
                          created_at, metadata, tags)
SELECT 'kind_' || (g % 50), 'queue_' || (g % 20), jsonb_build_object('n', g),
       (ARRAY['completed', 'completed', 'completed', 'failed', 'cancelled', 'available', 'running'])[1 + g % 7]::qel.job_state,
       1 + g % 4, 1, now() - interval '1 hour', now() - interval '1 hour',
       CASE WHEN g % 7 < 5 THEN now() - (g % greatest(720, 720 * $2::bigint / 1000000)) * interval '1 hour' END,
       now() - interval '3 hours' * (($2 - g)::float8 / $2),
       '{"source": "bench"}', ARRAY['bench']
FROM generate_series(1, $2) AS g;
SELECT qel.refresh_admin_metadata();
VACUUM ANALYZE qel.jobs_hot;
SQL
}

# Stops at once, naming the first tool (or program path) that is missing.
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool not found; run scripts/install-deps.sh and scripts/build.sh" >&2; exit 1; }
  done
}

bench_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

bench_wait_http() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1${2:-/}" && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

bench_serve() {
  port=$(bench_free_port)
  SPDLOG_LEVEL=warn "${QEL_BIN:-build/qel-cli/qel}" --database-url "$1" serve --port "$port" --cache-ttl 0 \
    >"$2/serve.$port.log" 2>&1 &
  bench_servers+=($!)
  bench_wait_http "$port" /api/capabilities
}

bench_stop_servers() {
  local pid
  for pid in "${bench_servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  bench_servers=()
}

# Prints the median of the ratios given (ours / reference, one per round).
bench_median_line() {
  printf 'median ratio over %s rounds: %s\n' "$#" \
    "$(printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
}
