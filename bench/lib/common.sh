# Shared set-up of the benchmark scripts: a throwaway cluster (unless an
# admin URL is given), a migrated template database, and fresh databases
# copied from it. Source it after `set -euo pipefail` and `cd` to the
# repository root; it defines:
#   bench_init ADMIN_URL_OR_EMPTY   start or adopt a server, migrate the template
#   bench_db NAME                   a fresh database from the template; prints its URL
#   bench_db_url NAME               the URL of a database on that server
#   bench_queue_storage URL         route the database to the default substrate
# Every database made here is dropped when the script exits.

bench_admin=
bench_dir=
bench_prefix=qel_bench_$$
bench_dbs=()

bench_cleanup() {
  local db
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

# Prints the median of the ratios given (ours / reference, one per round).
bench_median_line() {
  printf 'median ratio over %s rounds: %s\n' "$#" \
    "$(printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
}
