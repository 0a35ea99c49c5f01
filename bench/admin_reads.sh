#!/usr/bin/env bash
# The operator's admin reads on canonical databases of N1 and N2 jobs
# (mixed states, 20 queues, 50 kinds, a million completions per 30 days) and on a queue-storage database of N1
# jobs, each figure beside the raw SQL of the same answer from the same run
# (build first: scripts/build.sh).
#
#   bench/admin_reads.sh [N1] [N2] [ROUNDS] [ADMIN_URL]
set -euo pipefail
cd "$(dirname "$0")/.."
n1=${1:-1000000}
n2=${2:-5000000}
rounds=${3:-50}
source bench/lib/common.sh
bench_init "${4:-}"

for n in "$n1" "$n2"; do
  url=$(bench_db "canonical_$n")
  echo "loading $n canonical jobs ..." >&2
  bench_load_canonical "$url" "$n"
  echo "== $n canonical jobs"
  SPDLOG_LEVEL=warn build/bench/admin_reads "$url" "$rounds" queue_3 completed kind_3
  # The one part of the overview that reads jobs: its completed_last_hour
  # counts the last hour's completions, so it costs what they number.
  echo "completions in the last hour (the overview counts them): $(psql -X -qAt -d "$url" -c \
    "SELECT count(*) FROM qel.jobs_hot WHERE state = 'completed' AND finalized_at > now() - interval '1 hour'")"
done

url=$(bench_db "queue_storage_$n1")
bench_queue_storage "$url"
echo "loading $n1 queue-storage jobs ..." >&2
psql -X -q -v ON_ERROR_STOP=1 -d "$url" <<SQL
INSERT INTO qel.jobs (kind, queue, args, state, run_at)
SELECT 'kind_' || (g % 50), 'queue_' || (g % 20), jsonb_build_object('n', g), 'available', now()
FROM generate_series(1, $n1) AS g;
VACUUM ANALYZE;
SQL
echo "== $n1 queue-storage jobs"
SPDLOG_LEVEL=warn build/bench/admin_reads "$url" "$rounds" queue_3 available kind_3
