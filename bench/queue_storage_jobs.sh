#!/usr/bin/env bash
# The queue-storage job operations against plain SQL doing the same work, on
# a throwaway cluster: N failed jobs moved into the dead-letter queue and
# retried back (each in one call), and find_job among J ready jobs (in a
# database of its own, as a migration leaves it).
#
#   bench/queue_storage_jobs.sh [N] [ROUNDS] [J]     (build first: scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
rounds=${2:-3}
jobs=${3:-1000000}
dir=/tmp/qel-bench-qs-jobs-$$
test-support/pg-cluster.sh start "$dir" >/dev/null
trap 'test-support/pg-cluster.sh stop "$dir"' EXIT
admin=$(test-support/pg-cluster.sh url "$dir")
psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE qel_bench"
psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE qel_bench_find"
url=$(test-support/pg-cluster.sh url "$dir" qel_bench)
find_url=$(test-support/pg-cluster.sh url "$dir" qel_bench_find)
SPDLOG_LEVEL=warn build/qel-cli/qel --database-url "$url" migrate >/dev/null
SPDLOG_LEVEL=warn build/qel-cli/qel --database-url "$find_url" migrate >/dev/null
# The dead-letter services act only while the substrate is the active engine.
psql -X -q -v ON_ERROR_STOP=1 -d "$url" -c "SELECT qel.storage_auto_finalize_if_fresh('qel')" >/dev/null
SPDLOG_LEVEL=warn build/bench/queue_storage_jobs "$url" "$n" "$rounds" "$jobs" "$find_url"
