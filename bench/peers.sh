#!/usr/bin/env bash
# Claims and enqueues of qel beside a plain SKIP LOCKED table and the two
# Postgres job queues users compare it with, pg-boss and graphile-worker, on
# one PostgreSQL 15 server with fsync on, every system replayed through the
# same pgbench driver.
#
# The claim cycle is each system's own, as its workers run it (claim, then
# for queue storage the cursor move after the commit, then completion), one
# connection per worker, 16 workers: the scripts are in bench/lib/cycles/.
# A worker whose claim found nothing waits PEERS_IDLE_MS (default 10 ms)
# before it claims again, as workers back off rather than spin; the driver is
# the same for every system.
# The peers' SQL was read from their packages and their statement log; the
# script installs them from npm (pinned versions) into a temporary folder,
# lets each create its schema in its own database, writes what they send
# while working (log_statement = all) next to its output for comparison, and
# runs each once through its own Node client too.
#
# Every claim run starts on a fresh database holding JOBS waiting jobs and
# stops when all of them are complete. Afterwards it checks from the jobs
# themselves (attempts, run leases, claim and completion records) that no job
# was claimed twice and none was lost. Printed per system: jobs per second,
# empty claims (claims that returned nothing, from pg_stat_statements),
# and server CPU per 1,000 jobs (user + system time of the workers' backends
# from /proc; background processes are not counted). Figures are the median
# of ROUNDS runs, the systems taking turns at going first.
#
# Then the enqueue of ENQUEUE_JOBS jobs in batches of 1,000 rows by one
# client, and the cost of one claim with BACKLOG jobs waiting against 10,000
# waiting, in both qel engines.
#
#   bench/peers.sh [JOBS] [ROUNDS] [BATCHES] [ENQUEUE_JOBS] [BACKLOG] [SYSTEMS]
#
# Defaults: 50000 3 "10 1" 100000 1000000, every system (queue storage on one
# lane runs at batch 1 only with PEERS_QS1_BATCH1=1: it takes an hour). SYSTEMS picks some
# of: plain canonical qs16 qs1 pg-boss graphile-worker. Set PEERS_FSYNC=off to
# run with fsync and synchronous_commit off (as the other benchmarks' clusters
# do), BENCH_OUT to keep the logs and captured statements in that folder.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-50000}
rounds=${2:-3}
batches=${3:-10 1}
enqueue_jobs=${4:-100000}
backlog=${5:-1000000}
systems=${6:-plain canonical qs16 qs1 pg-boss graphile-worker}
workers=16
idle=${PEERS_IDLE_MS:-10}
pg_boss_version=12.40.0
graphile_worker_version=0.18.0

work=${BENCH_OUT:-$(mktemp -d)}
mkdir -p "$work"
cycles=bench/lib/cycles

if [ "${PEERS_FSYNC:-on}" = on ]; then
  durability="-c fsync=on -c synchronous_commit=on -c full_page_writes=on"
else
  durability="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
fi
export PG_CLUSTER_EXTRA="$durability -c shared_preload_libraries=pg_stat_statements -c max_wal_size=4GB"
. bench/lib/common.sh
bench_init ""
trap 'bench_cleanup; [ -n "${BENCH_OUT:-}" ] || rm -rf "$work"' EXIT
psql -X -q -d "$bench_admin" -c "ALTER SYSTEM SET log_min_messages = warning" -c "SELECT pg_reload_conf()" >/dev/null
echo "server: PostgreSQL $(psql -X -At -d "$bench_admin" -c 'SHOW server_version'), fsync $(psql -X -At -d "$bench_admin" -c 'SHOW fsync'), synchronous_commit $(psql -X -At -d "$bench_admin" -c 'SHOW synchronous_commit'); load before: $(cut -d' ' -f1-3 /proc/loadavg)"

sql() { psql -X -q -At -v ON_ERROR_STOP=1 -d "$@"; }

# ---------------------------------------------------------------- the peers
peers_ok=()
npm_dir=$work/npm
mkdir -p "$npm_dir"
if (cd "$npm_dir" && npm init -y >/dev/null &&
    npm install --no-audit --no-fund --loglevel=error "pg-boss@$pg_boss_version" \
      "graphile-worker@$graphile_worker_version" pg@8 >"$work/npm.log" 2>&1); then
  peers_ok=(pg-boss graphile-worker)
else
  echo "npm install failed (see $work/npm.log); the peers' schemas cannot be made, so they are left out" >&2
fi

own_client() { # peer, url, jobs, batch
  (cd "$npm_dir" && timeout 900 node "$OLDPWD/bench/lib/peers/own_clients.mjs" "$@")
}

# Each peer makes its schema in a template database through its own client
# (a small run of its enqueue and workers), with every statement logged so
# that what it sends can be compared with the replayed scripts.
peer_template() { # peer
  local db=${bench_prefix}_peer_${1//-/_}
  psql -X -q -d "$bench_admin" -c "CREATE DATABASE $db" -c "ALTER DATABASE $db SET log_statement = 'all'"
  bench_dbs+=("$db")
  own_client "$1" "$(bench_db_url "$db")" 200 4 10 >/dev/null
  psql -X -q -d "$bench_admin" -c "ALTER DATABASE $db RESET log_statement"
  sql "$(bench_db_url "$db")" -c "TRUNCATE $( [ "$1" = pg-boss ] && echo pgboss.job || echo graphile_worker._private_jobs )"
}
for peer in "${peers_ok[@]}"; do
  if ! peer_template "$peer" 2>"$work/$peer.err"; then
    echo "$peer did not start on Node $(node --version) (see $work/$peer.err); left out" >&2
    peers_ok=("${peers_ok[@]/$peer}")
  fi
done
cp "$bench_dir/server.log" "$work/peers-statements.log" 2>/dev/null || true

# ------------------------------------------------------------ the databases
enqueue_json() { # first, count, shape: "boss", "gw" or "qel"
  case $3 in
    boss) sql "$bench_admin" -c "SELECT json_agg(json_build_object('data', json_build_object('n', g), '__traceContext', NULL)) FROM generate_series($1, $1 + $2 - 1) AS g" ;;
    gw) sql "$bench_admin" -c "SELECT json_agg(json_build_object('identifier', 'bench', 'payload', json_build_object('n', g))) FROM generate_series($1, $1 + $2 - 1) AS g" ;;
    qel) sql "$bench_admin" -c "SELECT json_agg(json_build_object('n', g)) FROM generate_series($1, $1 + $2 - 1) AS g" ;;
  esac
}
enqueue_json 1 1000 boss >"$work/specs_boss.json"
enqueue_json 1 1000 gw >"$work/specs_gw.json"
enqueue_json 1 1000 qel >"$work/specs_qel.json"

# The enqueue statement of each system, one batch of 1,000 rows in :specs.
cat >"$work/enqueue_plain.sql" <<'SQL'
/*enqueue*/ INSERT INTO bench_jobs (queue, payload)
SELECT 'bench', value FROM jsonb_array_elements(:specs::jsonb);
SQL
cat >"$work/enqueue_substrate.sql" <<'SQL'
/*enqueue*/ SELECT count(*) FROM qel_test.enqueue('qel', 'bench', 'bench_job', '{"n": 1}'::jsonb, 2::smallint,
                                   jsonb_array_length(:specs::jsonb), now(), 0::smallint);
SQL
cat >"$work/enqueue_graphile-worker.sql" <<'SQL'
/*enqueue*/ select *
from "graphile_worker".add_jobs(
  array(
    select json_populate_recordset(null::"graphile_worker".job_spec, :specs::json)
  ),
  false::boolean
);
SQL
cp "$cycles/pg_boss_insert.sql" "$work/enqueue_pg-boss.sql"
cat >"$work/enqueue_qel.sql" <<'SQL'
/*enqueue*/ INSERT INTO qel.jobs (kind, queue, args)
SELECT 'bench_job', 'bench', value FROM jsonb_array_elements(:specs::jsonb);
SQL

{ echo "-- generated from bench/lib/canonical_claim.sql"
  echo -n "/*claim*/ "; grep -v '^--' bench/lib/canonical_claim.sql
  echo "SELECT count(*) AS n, COALESCE(array_agg(id), '{}') AS ids FROM claimed \gset"
  echo "\if :n > 0"
  echo "/*complete*/ UPDATE qel.jobs_hot SET state = 'completed', finalized_at = clock_timestamp()"
  echo "WHERE id = ANY(:ids::bigint[]) AND state = 'running';"
  echo "\else"; echo "\sleep :idle ms"
  echo "\endif"; } >"$work/cycle_canonical.sql"

# graphile-worker's query for one job: no step that keeps one job per named
# queue (a block from "j as (" to its "),"), and the delete of one id.
awk '/^j as \($/ { skip = 1; next } skip && /^\),$/ { skip = 0; next } !skip' "$cycles/graphile_worker.sql" |
  sed -e 's/j_raw/j/; s/limit :batch/limit 1/' -e 's/^using unnest(:ids::bigint\[\]) n(n)$/where id = (:ids::bigint[])[1];/' \
      -e '/^where id = n;$/d' >"$work/cycle_graphile_worker_1.sql"

plain_schema="CREATE TABLE bench_jobs (
    id BIGSERIAL PRIMARY KEY, queue TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'queued',
    attempts INT NOT NULL DEFAULT 0, payload JSONB, run_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    locked_at TIMESTAMPTZ, finished_at TIMESTAMPTZ);
CREATE INDEX bench_jobs_queued ON bench_jobs (queue, run_at, id) WHERE state = 'queued';"

# A fresh database of the system, empty; prints its URL.
fresh_db() { # system, name
  local url
  case $1 in
    pg-boss|graphile-worker)
      url=$(bench_db_url "${bench_prefix}_$2")
      psql -X -q -d "$bench_admin" -c "CREATE DATABASE ${bench_prefix}_$2 TEMPLATE ${bench_prefix}_peer_${1//-/_}"
      bench_dbs+=("${bench_prefix}_$2") ;;
    *) url=$(bench_db "$2") ;;
  esac
  case $1 in
    plain) sql "$url" -c "$plain_schema" ;;
    qs*) bench_queue_storage "$url" ;;
  esac
  sql "$url" -c "CREATE EXTENSION IF NOT EXISTS pg_stat_statements" >/dev/null
  echo "$url"
}

# Fills a fresh database with n waiting jobs the way the system's producers
# write them (queue storage over its lanes, one group of 100 per lane and call).
load() { # system, url, n
  local n=$3
  case $1 in
    plain) sql "$2" -c "INSERT INTO bench_jobs (queue, payload) SELECT 'bench', jsonb_build_object('n', g) FROM generate_series(1, $n) AS g" ;;
    canonical) sql "$2" -c "INSERT INTO qel.jobs_hot (kind, queue, args, priority, run_at)
                            SELECT 'bench_job', 'bench', jsonb_build_object('n', g), 2, now() - interval '1 minute'
                            FROM generate_series(1, $n) AS g" ;;
    qs*) local lanes=${1#qs}
         sql "$2" >/dev/null <<SQL
INSERT INTO qel.queue_meta (queue, enqueue_shards) VALUES ('bench', $lanes)
ON CONFLICT (queue) DO UPDATE SET enqueue_shards = EXCLUDED.enqueue_shards;
SELECT count(*) FROM (
  SELECT qel_test.enqueue('qel', 'bench', 'bench_job', jsonb_build_object('n', g), 2::smallint, 100,
                          now() - interval '1 minute', (g % $lanes)::smallint)
  FROM generate_series(0, $n / 100 - 1) AS g) AS s;
SQL
         ;;
    pg-boss) pgbench -n -M prepared -c 1 -t $(( n / 1000 )) -D specs="$(cat "$work/specs_boss.json")" \
               -f "$work/enqueue_pg-boss.sql" "$2" >/dev/null ;;
    graphile-worker) pgbench -n -M prepared -c 1 -t $(( n / 1000 )) -D specs="$(cat "$work/specs_gw.json")" \
               -f "$work/enqueue_graphile-worker.sql" "$2" >/dev/null ;;
  esac
  sql "$2" -c "VACUUM ANALYZE" -c "SELECT pg_stat_statements_reset()" -c "SELECT pg_stat_reset()" >/dev/null
}

done_sql() { # system, n: jobs completed so far
  case $1 in
    plain) echo "SELECT count(*) FROM bench_jobs WHERE state = 'done'" ;;
    canonical) echo "SELECT count(*) FROM qel.jobs_hot WHERE state = 'completed'" ;;
    qs*) echo "SELECT COALESCE(sum(completed_count), 0) FROM qel.receipt_completion_batches" ;;
    pg-boss) echo "SELECT count(*) FROM pgboss.job_common WHERE state = 'completed'" ;;
    graphile-worker) echo "SELECT $2 - count(*) FROM graphile_worker._private_jobs" ;;
  esac
}

# No job claimed twice, none lost: prints "ok" or what is wrong.
check_sql() { # system, n
  local n=$2
  case $1 in
    plain) echo "SELECT CASE WHEN count(*) = $n AND bool_and(state = 'done' AND attempts = 1) THEN 'ok'
                 ELSE format('%s jobs, %s not done, %s claimed more than once', count(*),
                             count(*) FILTER (WHERE state <> 'done'), count(*) FILTER (WHERE attempts > 1)) END
                 FROM bench_jobs" ;;
    canonical) echo "SELECT CASE WHEN count(*) = $n AND bool_and(state = 'completed' AND attempt = 1 AND run_lease = 1) THEN 'ok'
                 ELSE format('%s jobs, %s not completed, %s claimed more than once', count(*),
                             count(*) FILTER (WHERE state <> 'completed'), count(*) FILTER (WHERE run_lease > 1)) END
                 FROM qel.jobs_hot" ;;
    # Every ready row claimed once (its claim and completion records name it
    # once, with run lease 1) and none left over.
    qs*) echo "WITH claimed AS (SELECT c.job_id, c.run_lease FROM qel.lease_claim_batches AS b,
                                     unnest(b.job_ids, b.run_leases) AS c(job_id, run_lease)),
                  completed AS (SELECT c.job_id, c.run_lease FROM qel.receipt_completion_batches AS b,
                                     unnest(b.job_ids, b.run_leases) AS c(job_id, run_lease)),
                  ready AS (SELECT count(*) AS n FROM qel.ready_entries WHERE queue = 'bench')
             SELECT CASE WHEN (SELECT n FROM ready) = $n
                          AND (SELECT count(*) = $n AND count(DISTINCT job_id) = $n AND bool_and(run_lease = 1) FROM claimed)
                          AND (SELECT count(*) = $n AND count(DISTINCT job_id) = $n AND bool_and(run_lease = 1) FROM completed)
                          AND (SELECT sum(claimed_count) = $n FROM qel.ready_claim_attempt_batches)
                     THEN 'ok'
                     ELSE format('%s ready, %s claims of %s jobs, %s completions of %s jobs', (SELECT n FROM ready),
                                 (SELECT count(*) FROM claimed), (SELECT count(DISTINCT job_id) FROM claimed),
                                 (SELECT count(*) FROM completed), (SELECT count(DISTINCT job_id) FROM completed)) END" ;;
    pg-boss) echo "SELECT CASE WHEN count(*) = $n AND bool_and(state = 'completed' AND retry_count = 0) THEN 'ok'
                 ELSE format('%s jobs, %s not completed, %s claimed more than once', count(*),
                             count(*) FILTER (WHERE state <> 'completed'), count(*) FILTER (WHERE retry_count > 0)) END
                 FROM pgboss.job_common" ;;
    # Completed jobs are deleted: none may be left, and each was fetched by
    # exactly one update (its claim).
    graphile-worker) echo "SELECT pg_stat_clear_snapshot();
             SELECT CASE WHEN (SELECT count(*) FROM graphile_worker._private_jobs) = 0
                          AND n_tup_upd = $n AND n_tup_del = $n THEN 'ok'
                     ELSE format('%s jobs left, %s fetches, %s deletions',
                                 (SELECT count(*) FROM graphile_worker._private_jobs), n_tup_upd, n_tup_del) END
             FROM pg_stat_user_tables WHERE schemaname = 'graphile_worker' AND relname = '_private_jobs'" ;;
  esac
}

cycle_script() { # system, batch
  case $1 in
    plain) echo "$cycles/plain.sql" ;;
    canonical) echo "$work/cycle_canonical.sql" ;;
    qs*) echo "$cycles/queue_storage.sql" ;;
    pg-boss) echo "$cycles/pg_boss.sql" ;;
    graphile-worker) if [ "$2" = 1 ]; then echo "$work/cycle_graphile_worker_1.sql"; else echo "$cycles/graphile_worker.sql"; fi ;;
  esac
}

clk_tck=$(getconf CLK_TCK)
# CPU seconds of the backends serving pgbench on one database.
backend_cpu() { # url
  local pid total=0
  for pid in $(sql "$1" -c "SELECT pid FROM pg_stat_activity WHERE application_name = 'pgbench' AND datname = current_database()"); do
    # utime and stime are fields 14 and 15; the command name (field 2) has no spaces here.
    total=$(( total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0) ))
  done
  echo "scale=3; $total / $clk_tck" | bc
}

# One claim run: prints "jobs/s empty% cpu-seconds-per-1000".
claim_run() { # system, batch, round
  local system=$1 batch=$2 url pid started finished=0 ended cpu tasks="{}" claims completes check
  url=$(fresh_db "$system" "${system//-/_}_b${batch}_r$3")
  load "$system" "$url" "$jobs"
  [ "$system" = graphile-worker ] &&
    tasks="{$(sql "$url" -c "SELECT id FROM graphile_worker._private_tasks WHERE identifier = 'bench'")}"
  coproc POLL { psql -X -q -At -d "$url" 2>&1; }
  started=$(date +%s.%N)
  pgbench -n -M prepared -c "$workers" -j "$workers" -T 3600 -D batch="$batch" -D queue=bench -D idle="$idle" \
    -D tasks="$tasks" -D worker=bench-worker -f "$(cycle_script "$system" "$batch")" "$url" \
    >"$work/pgbench_$system.log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    echo "$(done_sql "$system" "$jobs");" >&"${POLL[1]}"
    read -r finished <&"${POLL[0]}"
    [ "$finished" -ge "$jobs" ] && break
    sleep 0.05
  done
  ended=$(date +%s.%N)
  # Stopped first, so that workers finding nothing after the last job add
  # neither empty claims nor CPU.
  kill -STOP "$pid" 2>/dev/null || true
  cpu=$(backend_cpu "$url")
  echo "SELECT COALESCE(sum(calls) FILTER (WHERE query LIKE '/*claim*/%'), 0) || ' ' ||
               COALESCE(sum(calls) FILTER (WHERE query LIKE '/*complete*/%'), 0)
        FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database());" >&"${POLL[1]}"
  read -r claims completes <&"${POLL[0]}"
  kill "$pid" 2>/dev/null || true
  kill -CONT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo '\q' >&"${POLL[1]}"; wait "$POLL_PID" 2>/dev/null || true
  if [ "$finished" -lt "$jobs" ]; then
    echo "$system: workers stopped after $finished of $jobs jobs:" >&2
    tail -5 "$work/pgbench_$system.log" >&2
    exit 1
  fi
  sleep 0.6 # the backends' statistics reach the server when they exit
  check=$(sql "$url" -c "$(check_sql "$system" "$jobs")" | tail -1)
  [ "$check" = ok ] || { echo "$system, batch $batch: $check" >&2; exit 1; }
  psql -X -q -d "$bench_admin" -c "DROP DATABASE ${url##*/}" >/dev/null 2>&1 || true
  echo "$(echo "$jobs / ($ended - $started)" | bc) \
$(echo "scale=1; 100 * ($claims - $completes) / $claims" | bc) \
$(echo "scale=3; 1000 * $cpu / $jobs" | bc)"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

label() {
  case $1 in
    plain) echo "plain FOR UPDATE SKIP LOCKED table" ;;
    canonical) echo "qel canonical" ;;
    qs16) echo "qel queue storage, 16 lanes" ;;
    qs1) echo "qel queue storage, 1 lane" ;;
    pg-boss) echo "pg-boss $pg_boss_version" ;;
    graphile-worker) echo "graphile-worker $graphile_worker_version" ;;
  esac
}

run_systems=()
for s in $systems; do
  case $s in pg-boss|graphile-worker) [[ " ${peers_ok[*]} " == *" $s "* ]] || continue ;; esac
  run_systems+=("$s")
done

declare -A rate empty cpu
for batch in $batches; do
  for round in $(seq 1 "$rounds"); do
    # The systems take turns at going first.
    n=${#run_systems[@]}
    for i in $(seq 0 $(( n - 1 ))); do
      s=${run_systems[$(( (i + round - 1) % n ))]}
      # One lane claimed one job at a time takes an hour at these sizes.
      [ "$s" = qs1 ] && [ "$batch" = 1 ] && [ "${PEERS_QS1_BATCH1:-0}" = 0 ] && continue
      read -r r e c < <(claim_run "$s" "$batch" "$round")
      echo "  batch $batch round $round $(label "$s"): $r jobs/s, $e% empty, $c s CPU per 1,000 jobs" >&2
      rate[$s,$batch]+=" $r"; empty[$s,$batch]+=" $e"; cpu[$s,$batch]+=" $c"
    done
  done
done

echo
echo "claim + complete, $workers workers, $jobs jobs, median of $rounds (load after: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-36s' "system"
for batch in $batches; do printf ' | %8s %6s %6s %6s %8s' "b$batch j/s" "/plain" "/canon" "empty" "CPU/1k"; done
echo
for s in "${run_systems[@]}"; do
  printf '%-36s' "$(label "$s")"
  for batch in $batches; do
    if [ -z "${rate[$s,$batch]:-}" ]; then printf ' | %8s %6s %6s %6s %8s' - - - - -; continue; fi
    # shellcheck disable=SC2086
    r=$(median ${rate[$s,$batch]}); e=$(median ${empty[$s,$batch]}); c=$(median ${cpu[$s,$batch]})
    p=$(median ${rate[plain,$batch]:-0}); k=$(median ${rate[canonical,$batch]:-0})
    printf ' | %8s %6s %6s %5s%% %7ss' "$r" \
      "$([ "$p" != 0 ] && echo "scale=2; $r / $p" | bc || echo -)" \
      "$([ "$k" != 0 ] && echo "scale=2; $r / $k" | bc || echo -)" "$e" "$c"
  done
  echo
done

# ------------------------------------------------------------------ enqueue
enqueue_rate() { # system, url, specs file, script
  pgbench -n -M prepared -c 1 -j 1 -t $(( enqueue_jobs / 1000 )) -D specs="$(cat "$3")" -f "$4" "$2" \
    | awk -v rows=1000 '/^tps = / { printf "%d\n", $3 * rows }'
}
echo
echo "enqueue $enqueue_jobs jobs in batches of 1,000, one client, median of $rounds"
declare -A enq
enqueue_systems=(plain substrate canonical qs16)
for p in "${peers_ok[@]}"; do [ -n "$p" ] && enqueue_systems+=("$p"); done
for round in $(seq 1 "$rounds"); do
  for s in "${enqueue_systems[@]}"; do
    case $s in
      plain) url=$(fresh_db plain "enq_${round}_plain"); f=specs_qel.json; script=enqueue_plain.sql ;;
      substrate) url=$(fresh_db qs16 "enq_${round}_substrate"); f=specs_qel.json; script=enqueue_substrate.sql ;;
      canonical) url=$(fresh_db canonical "enq_${round}_canonical"); f=specs_qel.json; script=enqueue_qel.sql ;;
      qs16) url=$(fresh_db qs16 "enq_${round}_qs"); f=specs_qel.json; script=enqueue_qel.sql ;;
      pg-boss) url=$(fresh_db pg-boss "enq_${round}_boss"); f=specs_boss.json; script=enqueue_pg-boss.sql ;;
      graphile-worker) url=$(fresh_db graphile-worker "enq_${round}_gw"); f=specs_gw.json; script=enqueue_graphile-worker.sql ;;
    esac
    enq[$s]+=" $(enqueue_rate "$s" "$url" "$work/$f" "$work/$script")"
    psql -X -q -d "$bench_admin" -c "DROP DATABASE ${url##*/}" >/dev/null 2>&1 || true
  done
done
for s in "${enqueue_systems[@]}"; do
  case $s in
    plain) l="plain INSERT ... SELECT" ;;
    substrate) l="the substrate's enqueue function" ;;
    canonical) l="qel canonical, INSERT INTO qel.jobs" ;;
    qs16) l="qel queue storage, INSERT INTO qel.jobs" ;;
    pg-boss) l="pg-boss $pg_boss_version batch insert" ;;
    graphile-worker) l="graphile-worker $graphile_worker_version add_jobs" ;;
  esac
  # shellcheck disable=SC2086
  printf '%-44s %9s rows/s\n' "$l" "$(median ${enq[$s]})"
done

# ------------------------------------------------------ cost with a backlog
# One claim (queue storage: with its cursor move) by one worker, 500 times,
# with 10,000 and with BACKLOG jobs waiting: median and p99 latency.
if [ "$backlog" -gt 0 ]; then
  echo
  echo "one claim of 10 by one worker, 10,000 against $backlog jobs waiting (median / p99 ms)"
  { echo -n "/*claim*/ "; grep -v '^--' bench/lib/canonical_claim.sql
    echo "SELECT count(*) FROM claimed;"; } >"$work/backlog_canonical.sql"
  # The queue-storage claim is the cycle's first part, up to the completion.
  awk '/^BEGIN;$/ && seen++ { exit } { print }' "$cycles/queue_storage.sql" >"$work/backlog_qs.sql"
  echo '\endif' >>"$work/backlog_qs.sql"
  for s in canonical qs16; do
    line=()
    for n in 10000 "$backlog"; do
      url=$(fresh_db "$s" "backlog_${s}_$n")
      load "$s" "$url" "$n"
      script=$work/backlog_canonical.sql; [ "$s" = qs16 ] && script=$work/backlog_qs.sql
      (cd "$work" && rm -f pgbench_log.* &&
        pgbench -n -M prepared -c 1 -t 500 -D batch=10 -D queue=bench -l -f "$script" "$url" >/dev/null)
      line+=("$(cat "$work"/pgbench_log.* | awk '{ print $3 / 1000 }' | sort -g |
                awk '{ v[NR] = $1 } END { printf "%.3f / %.3f", v[int((NR + 1) / 2)], v[int(NR * 0.99)] }')")
      psql -X -q -d "$bench_admin" -c "DROP DATABASE ${url##*/}" >/dev/null 2>&1 || true
    done
    printf '%-36s %20s %20s\n' "$(label "$s")" "${line[0]}" "${line[1]}"
  done
fi

# ------------------------------------------------------- the peers' clients
if [ "${#peers_ok[@]}" -gt 0 ] && [ "${PEERS_OWN_CLIENTS:-1}" = 1 ]; then
  echo
  own_jobs=$(( jobs < 5000 ? jobs : 5000 ))
  echo "each peer through its own Node client (polling every 0.5 s), $own_jobs jobs, $workers workers, batch 10 (Node $(node --version))"
  for p in "${peers_ok[@]}"; do
    [ -n "$p" ] || continue
    url=$(fresh_db "$p" "own_${p//-/_}")
    own_client "$p" "$url" "$own_jobs" "$workers" 10 || echo "$p: its client failed"
  done
fi
