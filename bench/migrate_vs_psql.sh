#!/usr/bin/env bash
# Times `qel migrate` on an empty database against psql applying the same
# extracted SQL (one transaction per catalogue entry text), several rounds.
#
#   bench/migrate_vs_psql.sh [ROUNDS]      (build first: scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
qel=build/qel-cli/qel
dir=/tmp/qel-bench-pg-$$
test-support/pg-cluster.sh start "$dir" >/dev/null
trap 'test-support/pg-cluster.sh stop "$dir"' EXIT
admin=$(test-support/pg-cluster.sh url "$dir")
sql_dir=$(mktemp -d)
"$qel" migrate --extract-to "$sql_dir" >/dev/null

now() { date +%s.%N; }
qel_total=0
psql_total=0
for i in $(seq "$rounds"); do
  psql -X -q "$admin" -c "CREATE DATABASE bench_qel_$i" -c "CREATE DATABASE bench_psql_$i"
  t0=$(now)
  SPDLOG_LEVEL=warn "$qel" --database-url "$(test-support/pg-cluster.sh url "$dir" "bench_qel_$i")" migrate >/dev/null
  t1=$(now)
  for f in $(ls "$sql_dir" | sort -t V -k2 -n); do
    PGOPTIONS="-c client_min_messages=warning" psql -X -q -v ON_ERROR_STOP=1 --single-transaction -d "$(test-support/pg-cluster.sh url "$dir" "bench_psql_$i")" \
      -f "$sql_dir/$f" >/dev/null
  done
  t2=$(now)
  qel_total=$(echo "$qel_total + $t1 - $t0" | bc -l)
  psql_total=$(echo "$psql_total + $t2 - $t1" | bc -l)
  printf 'round %d: qel migrate %.3f s, psql -f %.3f s\n' "$i" "$(echo "$t1 - $t0" | bc -l)" "$(echo "$t2 - $t1" | bc -l)"
done
printf 'mean over %d rounds: qel migrate %.3f s, psql -f %.3f s\n' "$rounds" \
  "$(echo "$qel_total / $rounds" | bc -l)" "$(echo "$psql_total / $rounds" | bc -l)"
rm -rf "$sql_dir"
