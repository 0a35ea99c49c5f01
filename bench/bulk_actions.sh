#!/usr/bin/env bash
# Bulk actions of the admin API in queue storage, each beside the canonical
# engine doing the same to the same number of jobs in the same run:
#   - bulk cancel of N waiting and N running ids (half of the running ones
#     row receipts, half items of compact claim batches);
#   - bulk retry of N failed and the N cancelled ids of the first step;
#   - `qel queue drain` of about 4,000 waiting jobs;
#   - a race: `qel queue drain` over and over against 16 claiming workers
#     (pgbench) and a producer on the same queue for RACE seconds, with the
#     number of claims and of claims that came back empty, and the drains'
#     times; in queue storage, then in the canonical engine as the reference.
# Requests go through `qel serve` (one per database) with curl; the figures
# are the request's wall time. Each size gets fresh databases.
#
#   bench/bulk_actions.sh [ADMIN_URL] [SIZES] [RACE]     (build first: scripts/build.sh)
#   QEL_BIN=path runs another build of qel (to compare two builds on one server).
#   SIZES defaults to "1000 10000" ("-" skips to the race), RACE to 60 (0 skips the race).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
sizes=${2:-"1000 10000"}
[ "$sizes" != - ] || sizes=  # the race alone
race=${3:-60}
qel=${QEL_BIN:-build/qel-cli/qel}
work=$(mktemp -d)
bench_init "${1:-}"
trap 'rm -rf "$work"; bench_cleanup' EXIT

sql() { psql -X -q -At -v ON_ERROR_STOP=1 -d "$@"; }

# The ids a query returns, as the body of a bulk request, in a file.
ids_body() { # url query file
  sql "$1" -c "SELECT json_build_object('ids', COALESCE(json_agg(id ORDER BY id), '[]'))
               FROM ($2) AS picked(id)" >"$3"
}

# POSTs the body; prints "seconds jobs" (jobs in the answer).
post() { # port path body_file
  local t
  t=$(curl -s -o "$work/answer.json" -w '%{time_total}' -X POST -H 'content-type: application/json' \
        --data-binary @"$3" "http://127.0.0.1:$1$2")
  echo "$t $(python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); print(len(a) if isinstance(a, list) else len(a.get("jobs", a.get("data", []))))' "$work/answer.json")"
}

seconds() { # command...
  local started ended
  started=$(date +%s.%N)
  "$@" >/dev/null
  ended=$(date +%s.%N)
  echo "$ended - $started" | bc
}

# Queue storage: N waiting jobs, N running (claimed: half row receipts, half
# compact batch items), N failed (claimed, then a failed terminal row each),
# and 4,000 waiting jobs of a queue to drain.
seed_queue_storage() { # url n
  sql "$1" >/dev/null <<SQL
SELECT qel.storage_auto_finalize_if_fresh('qel');
INSERT INTO qel.jobs (kind, queue, args) SELECT 'bench', 'waiting', jsonb_build_object('n', g) FROM generate_series(1, $2) AS g;
INSERT INTO qel.jobs (kind, queue, args) SELECT 'bench', 'running', jsonb_build_object('n', g) FROM generate_series(1, $2) AS g;
INSERT INTO qel.jobs (kind, queue, args) SELECT 'bench', 'failing', jsonb_build_object('n', g) FROM generate_series(1, $2) AS g;
INSERT INTO qel.jobs (kind, queue, args) SELECT 'bench', 'drained', jsonb_build_object('n', g) FROM generate_series(1, 4000) AS g;
SELECT count(*) FROM qel_test.claim('qel', 'running', $2 / 2, 30, 0, true);
SELECT count(*) FROM qel_test.claim('qel', 'running', $2, 0, 0, true);
SELECT count(*) FROM qel_test.claim('qel', 'failing', $2, 0, 0, true);
INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, state, priority, attempt,
                              run_lease, max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, finalized_at,
                              created_at, payload)
SELECT ready_slot, ready_generation, job_id, kind, queue, args, 'failed', priority, 1, 1, max_attempts, lane_seq,
       enqueue_shard, run_at, now(), now(), created_at, payload
FROM qel.ready_entries WHERE queue = 'failing';
ANALYZE;
SQL
}

# The canonical engine: the same jobs as rows of the base tables.
seed_canonical() { # url n
  sql "$1" >/dev/null <<SQL
INSERT INTO qel.jobs_hot (kind, queue, args, state, attempt, attempted_at, finalized_at)
SELECT 'bench', q, jsonb_build_object('n', g), s::qel.job_state, a, CASE WHEN a > 0 THEN now() END,
       CASE WHEN s = 'failed' THEN now() END
FROM generate_series(1, $2) AS g,
     (VALUES ('waiting', 'available', 0), ('running', 'running', 1), ('failing', 'failed', 1)) AS v(q, s, a);
INSERT INTO qel.jobs_hot (kind, queue, args) SELECT 'bench', 'drained', jsonb_build_object('n', g)
FROM generate_series(1, 4000) AS g;
ANALYZE;
SQL
}

queue_storage_ids="SELECT job_id FROM qel.ready_entries WHERE queue = '%s'"
canonical_ids="SELECT id FROM qel.jobs_hot WHERE queue = '%s'"

printf '%-34s %12s %12s %7s\n' action "queue storage" canonical ratio
line() { # label qs_seconds canonical_seconds
  printf '%-34s %11.3fs %11.3fs %7.2f\n' "$1" "$2" "$3" "$(echo "scale=4; $2 / $3" | bc)"
}

for n in $sizes; do
  qs=$(bench_db "qs_$n"); canon=$(bench_db "canon_$n")
  echo "seeding $n jobs per state ..." >&2
  seed_queue_storage "$qs" "$n"
  seed_canonical "$canon" "$n"
  bench_serve "$qs" "$work"; qs_port=$port
  bench_serve "$canon" "$work"; canon_port=$port

  for q in waiting running; do
    ids_body "$qs" "$(printf "$queue_storage_ids" "$q")" "$work/qs_$q.json"
    ids_body "$canon" "$(printf "$canonical_ids" "$q")" "$work/canon_$q.json"
    read -r qs_s qs_n < <(post "$qs_port" /api/jobs/bulk-cancel "$work/qs_$q.json")
    read -r canon_s canon_n < <(post "$canon_port" /api/jobs/bulk-cancel "$work/canon_$q.json")
    [ "$qs_n" = "$n" ] && [ "$canon_n" = "$n" ] ||
      { echo "bulk cancel of $n $q jobs answered $qs_n (queue storage) and $canon_n (canonical)" >&2; exit 1; }
    line "bulk cancel $n $q" "$qs_s" "$canon_s"
  done

  # The failed jobs and the waiting jobs just cancelled, in one request.
  ids_body "$qs" "$(printf "$queue_storage_ids" failing) UNION ALL $(printf "$queue_storage_ids" waiting)" \
    "$work/qs_retry.json"
  ids_body "$canon" "$(printf "$canonical_ids" failing) UNION ALL $(printf "$canonical_ids" waiting)" \
    "$work/canon_retry.json"
  read -r qs_s qs_n < <(post "$qs_port" /api/jobs/bulk-retry "$work/qs_retry.json")
  read -r canon_s canon_n < <(post "$canon_port" /api/jobs/bulk-retry "$work/canon_retry.json")
  [ "$qs_n" = $((2 * n)) ] && [ "$canon_n" = $((2 * n)) ] ||
    { echo "bulk retry of $((2 * n)) jobs answered $qs_n (queue storage) and $canon_n (canonical)" >&2; exit 1; }
  line "bulk retry $n failed + $n cancelled" "$qs_s" "$canon_s"

  bench_stop_servers
  if [ "$n" = "${sizes%% *}" ]; then
    qs_s=$(SPDLOG_LEVEL=warn seconds "$qel" --database-url "$qs" queue drain drained)
    canon_s=$(SPDLOG_LEVEL=warn seconds "$qel" --database-url "$canon" queue drain drained)
    left=$(sql "$qs" -c "SELECT count(*) FROM qel.jobs WHERE queue = 'drained' AND state = 'available'")
    [ "$left" = 0 ] || { echo "the drain left $left waiting jobs" >&2; exit 1; }
    line "drain 4000 waiting" "$qs_s" "$canon_s"
  fi
done

[ "$race" -gt 0 ] || exit 0

# The race, in each engine: 16 workers claim batches of 10 from the queue,
# a producer adds 200 jobs every 50 ms, and drains of the queue follow each
# other; queue storage first, then the canonical engine (its workers claim
# with FOR UPDATE SKIP LOCKED) as the reference.
cat >"$work/claim_queue_storage.sql" <<'SQL'
INSERT INTO bench_claims SELECT count(*) FROM qel_test.claim('qel', 'race', 10, 0, 0, true);
SQL
{ grep -v '^--' bench/lib/canonical_claim.sql
  echo "INSERT INTO bench_claims SELECT count(*) FROM claimed;"; } >"$work/claim_canonical.sql"
cat >"$work/produce.sql" <<'SQL'
INSERT INTO qel.jobs (kind, queue, priority) SELECT 'bench', 'race', 1 + g % 4 FROM generate_series(1, 200) AS g;
\sleep 50 ms
SQL
race_on() { # engine
  local url workers producer drains=() ends claims empty claimed
  url=$(bench_db "race_$1")
  sql "$url" >/dev/null <<SQL
$([ "$1" = queue_storage ] && echo "SELECT qel.storage_auto_finalize_if_fresh('qel');")
CREATE UNLOGGED TABLE bench_claims (n int NOT NULL);
INSERT INTO qel.jobs (kind, queue, priority) SELECT 'bench', 'race', 1 + g % 4 FROM generate_series(1, 20000) AS g;
ANALYZE;
SQL
  pgbench -n -c 16 -j 16 -T "$race" -D batch=10 -D "queue='race'" -f "$work/claim_$1.sql" "$url" >"$work/workers.log" 2>&1 &
  workers=$!
  pgbench -n -c 1 -j 1 -T "$race" -f "$work/produce.sql" "$url" >"$work/producer.log" 2>&1 &
  producer=$!
  ends=$(( $(date +%s) + race ))
  while [ "$(date +%s)" -lt "$ends" ]; do
    drains+=("$(SPDLOG_LEVEL=warn seconds "$qel" --database-url "$url" queue drain race)")
  done
  wait "$workers" "$producer" || { tail -5 "$work/workers.log" "$work/producer.log" >&2; exit 1; }
  read -r claims empty claimed < <(sql "$url" -F ' ' -c "SELECT count(*), count(*) FILTER (WHERE n = 0), sum(n) FROM bench_claims")
  printf 'race %ss, 16 workers, %-13s %6s claims, %6s empty (%5.1f%%), %7s jobs claimed; %3s drains, longest %7.3fs, median %7.3fs\n' \
    "$race" "$1:" "$claims" "$empty" "$(echo "scale=1; 100 * $empty / $claims" | bc)" "$claimed" "${#drains[@]}" \
    "$(printf '%s\n' "${drains[@]}" | sort -n | tail -1)" \
    "$(printf '%s\n' "${drains[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
}
race_on queue_storage
race_on canonical
