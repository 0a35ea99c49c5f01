#!/usr/bin/env bash
# The queue-storage writes (enqueue_jobs, insert_done_entries) of N rows in
# one transaction, each against a plain INSERT ... SELECT of the same rows
# into the same substrate tables, on a throwaway cluster.
#
#   bench/queue_storage_writes.sh [N] [ROUNDS]     (build first: scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
rounds=${2:-3}
dir=/tmp/qel-bench-qs-$$
test-support/pg-cluster.sh start "$dir" >/dev/null
trap 'test-support/pg-cluster.sh stop "$dir"' EXIT
admin=$(test-support/pg-cluster.sh url "$dir")
psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE qel_bench"
url=$(test-support/pg-cluster.sh url "$dir" qel_bench)
SPDLOG_LEVEL=warn build/qel-cli/qel --database-url "$url" migrate >/dev/null
build/bench/queue_storage_writes "$url" "$n" "$rounds"
