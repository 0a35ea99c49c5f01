#!/usr/bin/env bash
# Enqueue as producers do it, every system in the same run on the same
# server: JOBS jobs written by statements of ROWS_PER_INSERT rows each, one
# session, every statement in its own transaction.
#   plain       INSERT ... SELECT into a plain job table (one dequeue index)
#   substrate   the substrate's own enqueue function (the worker fixtures'
#               qel_test.enqueue: one reservation and one segment per batch)
#   canonical   INSERT INTO qel.jobs in the canonical engine
#   queue st.   INSERT INTO qel.jobs while queue storage is active
# Each round uses fresh databases and rotates which system goes first. Prints
# jobs per second per system and round, each qel engine's ratio to plain and
# queue storage's ratio to the substrate function, then the medians.
#
#   bench/enqueue_jobs_view.sh [ADMIN_URL] [ROUNDS] [JOBS] [ROWS_PER_INSERT]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
rounds=${2:-3}
jobs=${3:-100000}
per_insert=${4:-1000}
bench_init "${1:-}"

work=$(mktemp -d)
trap 'rm -rf "$work"; bench_cleanup' EXIT
batches=$(( jobs / per_insert ))
for i in $(seq 1 "$batches"); do
  first=$(( (i - 1) * per_insert + 1 ))
  last=$(( i * per_insert ))
  cat >>"$work/view.sql" <<SQL
INSERT INTO qel.jobs (kind, queue, args, metadata, tags)
SELECT 'bench_job', 'bench', jsonb_build_object('n', g), '{"source": "bench"}', ARRAY['bench']
FROM generate_series($first, $last) AS g;
SQL
  cat >>"$work/plain.sql" <<SQL
INSERT INTO bench_plain.jobs (kind, queue, args, metadata, tags)
SELECT 'bench_job', 'bench', jsonb_build_object('n', g), '{"source": "bench"}', ARRAY['bench']
FROM generate_series($first, $last) AS g;
SQL
  cat >>"$work/substrate.sql" <<SQL
SELECT count(*) FROM qel_test.enqueue('qel', 'bench', 'bench_job', '{"n": $first}', 2::smallint, $per_insert);
SQL
done

plain_table() {
  psql -X -q -v ON_ERROR_STOP=1 -d "$1" <<'SQL'
CREATE SCHEMA bench_plain;
CREATE TABLE bench_plain.jobs (
    id         BIGSERIAL PRIMARY KEY,
    kind       TEXT NOT NULL,
    queue      TEXT NOT NULL,
    args       JSONB NOT NULL,
    state      TEXT NOT NULL DEFAULT 'available',
    priority   SMALLINT NOT NULL DEFAULT 2,
    run_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    metadata   JSONB NOT NULL DEFAULT '{}',
    tags       TEXT[] NOT NULL DEFAULT '{}');
CREATE INDEX ON bench_plain.jobs (queue, priority, run_at, id) WHERE state = 'available';
SQL
}

rate() { # url, statements file; jobs per second
  local started ended
  started=$(date +%s.%N)
  psql -X -q -v ON_ERROR_STOP=1 -d "$1" -f "$2" >/dev/null
  ended=$(date +%s.%N)
  echo "$jobs / ($ended - $started)" | bc
}

check() { # url, count query
  local n
  n=$(psql -X -At -d "$1" -c "$2")
  [ "$n" = "$jobs" ] || { echo "expected $jobs jobs from '$2', found $n" >&2; exit 1; }
}

ratio() { echo "scale=2; $1 / $2" | bc; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

systems=(plain substrate canonical queue_storage)
canon_plain=(); qs_plain=(); qs_substrate=()
printf '%6s %12s %12s %12s %12s %10s %10s %10s\n' round plain substrate canonical "queue st." \
  "canon/pl" "qs/pl" "qs/subst"
for round in $(seq 1 "$rounds"); do
  plain_url=$(bench_db "plain_$round"); plain_table "$plain_url"
  substrate_url=$(bench_db "substrate_$round"); bench_queue_storage "$substrate_url"
  canon_url=$(bench_db "canon_$round")
  qs_url=$(bench_db "qs_$round"); bench_queue_storage "$qs_url"
  declare -A got=()
  # Each round starts with another system, so that none always meets a
  # colder or a busier server.
  for k in 0 1 2 3; do
    system=${systems[$(( (k + round - 1) % 4 ))]}
    case $system in
      plain) got[plain]=$(rate "$plain_url" "$work/plain.sql") ;;
      substrate) got[substrate]=$(rate "$substrate_url" "$work/substrate.sql") ;;
      canonical) got[canonical]=$(rate "$canon_url" "$work/view.sql") ;;
      queue_storage) got[queue_storage]=$(rate "$qs_url" "$work/view.sql") ;;
    esac
  done
  check "$plain_url" "SELECT count(*) FROM bench_plain.jobs"
  check "$substrate_url" "SELECT count(*) FROM qel.ready_entries WHERE queue = 'bench'"
  check "$canon_url" "SELECT count(*) FROM qel.jobs WHERE queue = 'bench'"
  check "$qs_url" "SELECT count(*) FROM qel.jobs WHERE queue = 'bench'"
  canon_plain+=("$(ratio "${got[canonical]}" "${got[plain]}")")
  qs_plain+=("$(ratio "${got[queue_storage]}" "${got[plain]}")")
  qs_substrate+=("$(ratio "${got[queue_storage]}" "${got[substrate]}")")
  printf '%6s %8s j/s %8s j/s %8s j/s %8s j/s %10s %10s %10s\n' "$round" "${got[plain]}" \
    "${got[substrate]}" "${got[canonical]}" "${got[queue_storage]}" \
    "${canon_plain[-1]}" "${qs_plain[-1]}" "${qs_substrate[-1]}"
  unset got
done
printf 'median over %s rounds: canonical / plain %s, queue storage / plain %s, queue storage / substrate function %s\n' \
  "$rounds" "$(median "${canon_plain[@]}")" "$(median "${qs_plain[@]}")" "$(median "${qs_substrate[@]}")"
