#!/usr/bin/env bash
# Enqueue through the view qel.jobs in queue storage against the same
# enqueue in the canonical engine, on the same server: 10,000 jobs written
# by INSERT statements of 1,000 rows each, one session, every statement in
# its own transaction. The figure is jobs per second over the ten
# statements. Each round uses fresh databases, the two engines one after the
# other.
#
#   bench/enqueue_jobs_view.sh [ADMIN_URL] [ROUNDS] [JOBS] [ROWS_PER_INSERT]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
rounds=${2:-3}
jobs=${3:-10000}
per_insert=${4:-1000}
bench_init "${1:-}"

statements=$(mktemp)
trap 'rm -f "$statements"; bench_cleanup' EXIT
for i in $(seq 1 $(( jobs / per_insert ))); do
  cat >>"$statements" <<SQL
INSERT INTO qel.jobs (kind, queue, args, metadata, tags)
SELECT 'bench_job', 'bench', jsonb_build_object('n', g), '{"source": "bench"}', ARRAY['bench']
FROM generate_series($(( (i - 1) * per_insert + 1 )), $(( i * per_insert ))) AS g;
SQL
done

rate() { # url; jobs per second of the insert statements
  local started ended
  started=$(date +%s.%N)
  psql -X -q -v ON_ERROR_STOP=1 -d "$1" -f "$statements" >/dev/null
  ended=$(date +%s.%N)
  echo "$jobs / ($ended - $started)" | bc
}

check() { # url, expected engine rows
  local n
  n=$(psql -X -At -d "$1" -c "SELECT count(*) FROM qel.jobs WHERE queue = 'bench'")
  [ "$n" = "$jobs" ] || { echo "expected $jobs jobs through qel.jobs, found $n" >&2; exit 1; }
}

ratios=()
printf '%6s %16s %16s %7s %s\n' round "queue storage" canonical ratio "segments written"
for round in $(seq 1 "$rounds"); do
  qs_url=$(bench_db "qs_$round")
  bench_queue_storage "$qs_url"
  canon_url=$(bench_db "canon_$round")
  # The engines take turns at going first, so that neither always meets a
  # colder or a busier server.
  if [ $(( round % 2 )) -eq 1 ]; then
    ours=$(rate "$qs_url"); ref=$(rate "$canon_url")
  else
    ref=$(rate "$canon_url"); ours=$(rate "$qs_url")
  fi
  check "$qs_url"
  check "$canon_url"
  segments=$(psql -X -At -d "$qs_url" -c "SELECT count(*) FROM qel.ready_segments WHERE queue = 'bench'")
  ratio=$(echo "scale=2; $ours / $ref" | bc)
  ratios+=("$ratio")
  printf '%6s %12s j/s %12s j/s %7s %s\n' "$round" "$ours" "$ref" "$ratio" "$segments"
done
bench_median_line "${ratios[@]}"
