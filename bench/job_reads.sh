#!/usr/bin/env bash
# The single-job reads on N queue-storage jobs (default 1,000,000), each
# beside the same read on N canonical jobs in the same run:
#   - `qel job dump ID` (admin::dump_job) and `GET /api/jobs/ID`
#     (admin::job_view): the round trips after connecting, counted on the
#     client session by the database layer (first on a session just
#     connected, then again), and the mean time of one read on a warm
#     session (build/bench/job_reads, ROUNDS reads);
#   - end to end: the median wall time of the `qel job dump ID` process and
#     of the GET through `qel serve` (curl, --cache-ttl 0), over 15 runs.
# Targets: at most 2 round trips, and queue storage at most 1.5x canonical.
#
#   bench/job_reads.sh [ADMIN_URL] [N] [ROUNDS]     (build first: scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
n=${2:-1000000}
rounds=${3:-500}
qel=build/qel-cli/qel
work=$(mktemp -d)
bench_init "${1:-}"
trap 'rm -rf "$work"; bench_cleanup' EXIT

sql() { psql -X -q -At -v ON_ERROR_STOP=1 -d "$@"; }

canon=$(bench_db canonical)
qs=$(bench_db queue_storage)
echo "loading $n canonical jobs ..." >&2
bench_load_canonical "$canon" "$n"
echo "loading $n queue-storage jobs ..." >&2
bench_queue_storage "$qs"
sql "$qs" >/dev/null <<SQL
INSERT INTO qel.jobs (kind, queue, args, state, run_at)
SELECT 'kind_' || (g % 50), 'queue_' || (g % 20), jsonb_build_object('n', g), 'available', now()
FROM generate_series(1, $n) AS g;
VACUUM ANALYZE;
SQL
# A job in the middle of each table.
canon_id=$(sql "$canon" -c "SELECT id FROM qel.jobs_hot ORDER BY id OFFSET $n / 2 LIMIT 1")
qs_id=$(sql "$qs" -c "SELECT job_id FROM qel.ready_entries ORDER BY job_id OFFSET $n / 2 LIMIT 1")

declare -A trips1 trips2 ms
for side in qs canon; do
  if [ "$side" = qs ]; then url=$qs id=$qs_id; else url=$canon id=$canon_id; fi
  while read -r read first again mean; do
    trips1[$side.$read]=$first trips2[$side.$read]=$again ms[$side.$read]=$mean
  done < <(SPDLOG_LEVEL=warn build/bench/job_reads "$url" "$id" "$rounds")
done

ratio() { echo "scale=2; $1 / $2" | bc; }
echo "== $n jobs: round trips after connecting (first session use / again) and mean ms of $rounds reads"
printf '%-22s %14s %14s %12s %12s %7s\n' read "trips qs" "trips canon" "qs ms" "canon ms" ratio
for read in dump view; do
  label=$([ "$read" = dump ] && echo "qel job dump ID" || echo "GET /api/jobs/ID")
  printf '%-22s %14s %14s %12.3f %12.3f %7s\n' "$label" "${trips1[qs.$read]} / ${trips2[qs.$read]}" \
    "${trips1[canon.$read]} / ${trips2[canon.$read]}" "${ms[qs.$read]}" "${ms[canon.$read]}" \
    "$(ratio "${ms[qs.$read]}" "${ms[canon.$read]}")"
done

# End to end: the process, and the request through the server.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
process_seconds() { # url id
  local i started ended
  for i in $(seq 15); do
    started=$(date +%s.%N)
    SPDLOG_LEVEL=warn "$qel" --database-url "$1" job dump "$2" >/dev/null
    ended=$(date +%s.%N)
    echo "$ended - $started" | bc
  done | median
}
request_seconds() { # port id
  local i
  for i in $(seq 15); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$1/api/jobs/$2"
  done | median
}
bench_serve "$qs" "$work"; qs_port=$port
bench_serve "$canon" "$work"; canon_port=$port
# Warm both servers' sessions past the server's custom plans.
for _ in $(seq 12); do
  curl -s -o /dev/null "http://127.0.0.1:$qs_port/api/jobs/$qs_id"
  curl -s -o /dev/null "http://127.0.0.1:$canon_port/api/jobs/$canon_id"
done
echo "== end to end, median of 15"
printf '%-22s %12s %12s %7s\n' read "qs s" "canon s" ratio
qs_s=$(process_seconds "$qs" "$qs_id"); canon_s=$(process_seconds "$canon" "$canon_id")
printf '%-22s %12.4f %12.4f %7s\n' "qel job dump ID" "$qs_s" "$canon_s" "$(ratio "$qs_s" "$canon_s")"
qs_s=$(request_seconds "$qs_port" "$qs_id"); canon_s=$(request_seconds "$canon_port" "$canon_id")
printf '%-22s %12.4f %12.4f %7s\n' "GET /api/jobs/ID" "$qs_s" "$canon_s" "$(ratio "$qs_s" "$canon_s")"
