#!/usr/bin/env bash
# `qel dlq purge` of N dead-letter rows in one call against a plain DELETE of
# the same rows with psql, on the same server. Every tenth row holds a
# uniqueness claim, which the purge releases and the plain DELETE leaves
# behind; both figures include starting the client and connecting. Each
# round uses a fresh database routed to queue storage, the two taking turns
# at going first.
#
#   bench/dlq_purge.sh [ADMIN_URL] [N] [ROUNDS]     (build first: scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
n=${2:-100000}
rounds=${3:-3}
qel=build/qel-cli/qel
bench_init "${1:-}"

seed() { # url
  psql -X -q -v ON_ERROR_STOP=1 -d "$1" >/dev/null <<SQL
INSERT INTO qel.dlq_entries (job_id, kind, queue, args, priority, attempt, run_lease, max_attempts, unique_key,
                             unique_states, payload, dlq_reason, original_run_lease)
SELECT i, 'bench_job', 'bench', jsonb_build_object('n', i), 2, 25, 25, 25,
       CASE WHEN i % 10 = 0 THEN int8send(i) END, CASE WHEN i % 10 = 0 THEN '00000100' END,
       jsonb_build_object('tags', jsonb_build_array('t' || (i % 3)),
                          'errors', jsonb_build_array(jsonb_build_object('attempt', 25, 'error', 'boom'))),
       'manual', 25
FROM generate_series(1, $n) AS i;
INSERT INTO qel.job_unique_claims (unique_key, job_id) SELECT int8send(i), i FROM generate_series(10, $n, 10) AS i;
VACUUM ANALYZE qel.dlq_entries;
VACUUM ANALYZE qel.job_unique_claims;
SQL
}

left() { # url; rows left in the dead-letter queue
  psql -X -At -d "$1" -c "SELECT count(*) FROM qel.dlq_entries"
}

seconds() { # command...; elapsed seconds
  local started ended
  started=$(date +%s.%N)
  "$@" >/dev/null
  ended=$(date +%s.%N)
  echo "$ended - $started" | bc
}

ours() { # url
  local s
  s=$(SPDLOG_LEVEL=warn seconds "$qel" --database-url "$1" dlq purge --queue bench)
  [ "$(left "$1")" = 0 ] || { echo "purge left rows behind" >&2; exit 1; }
  [ "$(psql -X -At -d "$1" -c "SELECT count(*) FROM qel.job_unique_claims")" = 0 ] ||
    { echo "purge left claims behind" >&2; exit 1; }
  echo "$s"
}

reference() { # url
  local s
  s=$(seconds psql -X -q -v ON_ERROR_STOP=1 -d "$1" -c "DELETE FROM qel.dlq_entries WHERE queue = 'bench'")
  [ "$(left "$1")" = 0 ] || { echo "DELETE left rows behind" >&2; exit 1; }
  echo "$s"
}

ratios=()
printf '%6s %18s %18s %7s\n' round "qel dlq purge" "plain DELETE" ratio
for round in $(seq 1 "$rounds"); do
  url=$(bench_db "purge_$round")
  psql -X -q -v ON_ERROR_STOP=1 -d "$url" -c "SELECT qel.storage_auto_finalize_if_fresh('qel')" >/dev/null
  if [ $(( round % 2 )) -eq 1 ]; then
    seed "$url"; ours_s=$(ours "$url")
    seed "$url"; ref_s=$(reference "$url")
  else
    seed "$url"; ref_s=$(reference "$url")
    psql -X -q -d "$url" -c "TRUNCATE qel.job_unique_claims" >/dev/null
    seed "$url"; ours_s=$(ours "$url")
  fi
  ours_rate=$(echo "$n / $ours_s" | bc)
  ref_rate=$(echo "$n / $ref_s" | bc)
  ratio=$(echo "scale=2; $ours_rate / $ref_rate" | bc)
  ratios+=("$ratio")
  printf '%6s %12s rows/s %12s rows/s %7s\n' "$round" "$ours_rate" "$ref_rate" "$ratio"
done
bench_median_line "${ratios[@]}"
