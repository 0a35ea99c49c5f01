#!/usr/bin/env bash
# The operator's admin reads on canonical databases of N1 and N2 jobs
# (mixed states, 20 queues, 50 kinds, completions spread over 30 days) and on a queue-storage database of N1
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

load_canonical() { # URL N
  psql -X -q -v ON_ERROR_STOP=1 -d "$1" <<SQL
INSERT INTO qel.jobs_hot (kind, queue, args, state, priority, attempt, run_at, attempted_at, finalized_at,
                          created_at, metadata, tags)
SELECT 'kind_' || (g % 50), 'queue_' || (g % 20), jsonb_build_object('n', g),
       (ARRAY['completed', 'completed', 'completed', 'failed', 'cancelled', 'available', 'running'])[1 + g % 7]::qel.job_state,
       1 + g % 4, 1, now() - interval '1 hour', now() - interval '1 hour',
       CASE WHEN g % 7 < 5 THEN now() - (g % 720) * interval '1 hour' END, now() - interval '2 hours',
       '{"source": "bench"}', ARRAY['bench']
FROM generate_series(1, $2) AS g;
SELECT qel.refresh_admin_metadata();
VACUUM ANALYZE qel.jobs_hot;
SQL
}

for n in "$n1" "$n2"; do
  url=$(bench_db "canonical_$n")
  echo "loading $n canonical jobs ..." >&2
  load_canonical "$url" "$n"
  echo "== $n canonical jobs"
  SPDLOG_LEVEL=warn build/bench/admin_reads "$url" "$rounds" queue_3 completed kind_3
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
