#!/usr/bin/env bash
# Time from navigation to the dashboard's first counts, and to the failed
# list's first row, in Debian's Chromium,
# `qel serve` on a canonical database of N jobs (mixed states, 20 queues, 50
# kinds, created one after the other over the last day, so that the hour's
# sparklines have data), beside the same measurement on an empty database in
# the same run. The first
# round of each is a fresh browser (cold), the others reload (warm); each line
# also names the API requests the page made and how long they took.
# Needs the front end's npm packages (the build installs them) and chromium
# (scripts/install-deps.sh).
#
#   bench/ui_first_data.sh [N] [ROUNDS] [ADMIN_URL]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-1000000}
rounds=${2:-5}
qel=build/qel-cli/qel
frontend=qel-ui/frontend
for tool in node chromium "$qel"; do
  command -v "$tool" >/dev/null || { echo "$tool not found; run scripts/install-deps.sh and scripts/build.sh" >&2; exit 1; }
done
[ -d "$frontend/node_modules/playwright-core" ] || { echo "run the build first: it installs the front end's packages" >&2; exit 1; }
source bench/lib/common.sh
bench_init "${3:-}"

work=$(mktemp -d)
qel_pid=
trap '[ -z "$qel_pid" ] || kill "$qel_pid" 2>/dev/null; rm -rf "$work"; bench_cleanup' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

measure() { # LABEL URL [SEARCHES]
  local port
  port=$(free_port)
  NO_COLOR=1 SPDLOG_LEVEL=warn "$qel" --database-url "$2" serve --host 127.0.0.1 --port "$port" >"$work/qel.log" 2>&1 &
  qel_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/capabilities" && break
    sleep 0.1
  done
  for path in / "/jobs?state=failed"; do
    echo "== $1: $path"
    (cd "$frontend" && node e2e/first-data.mjs --base "http://127.0.0.1:$port" --screenshots "$work/shots" \
      --rounds "$rounds" --path "$path" --chromium "$(command -v chromium)") | grep -v '^ok \|^all checks'
  done
  # What a search costs: each examines at most its window of the newest
  # jobs, the first page with no match the worst case (the whole window).
  if [ -n "${3:-}" ]; then
    for query in 'args=%7B%22n%22%3A999990%7D' 'args=%7B%22n%22%3A-1%7D' 'error=failed+999997' 'error=no+such+text' \
                 'state=failed&error=no+such+text' 'since=2000-01-01T00%3A00%3A00Z&limit=100'; do
      curl -s -o /dev/null -D "$work/headers" -w "search $query: %{time_total} s" "http://127.0.0.1:$port/api/jobs?$query"
      { grep -i '^qel-search-resume' "$work/headers" || true; } | tr -d '\r' | sed 's/^/, /' | tr -d '\n'
      echo
    done
  fi
  kill "$qel_pid"
  wait "$qel_pid" 2>/dev/null || true
  qel_pid=
}

empty=$(bench_db ui_empty)
url=$(bench_db ui_jobs)
echo "loading $n canonical jobs ..." >&2
psql -X -q -v ON_ERROR_STOP=1 -d "$url" <<SQL
INSERT INTO qel.jobs_hot (kind, queue, args, state, priority, attempt, run_at, attempted_at, finalized_at,
                          created_at, metadata, tags, errors)
SELECT 'kind_' || (g % 50), 'queue_' || (g % 20), jsonb_build_object('n', g),
       (ARRAY['completed', 'completed', 'completed', 'failed', 'cancelled', 'available', 'running'])[1 + g % 7]::qel.job_state,
       1 + g % 4, 1, now() - interval '1 hour', now() - interval '1 hour',
       CASE WHEN g % 7 < 5 THEN now() - (g % 720) * interval '1 hour' END,
       now() - ($n - g) * interval '1 day' / $n, '{"source": "bench"}', ARRAY['bench'],
       CASE WHEN g % 7 = 3 THEN ARRAY[jsonb_build_object('at', now(), 'attempt', 1, 'error', 'failed ' || g)] END
FROM generate_series(1, $n) AS g;
SELECT qel.refresh_admin_metadata();
VACUUM ANALYZE qel.jobs_hot;
SQL

measure "empty database (reference)" "$empty"
measure "$n jobs" "$url" searches
