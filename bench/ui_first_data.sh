#!/usr/bin/env bash
# Time from navigation to the dashboard's first figure, and to the failed
# list's first row, in Debian's Chromium, cold (a fresh browser context, empty
# cache) and warm (reloads), for `qel serve` on a canonical database of N jobs
# (mixed states, 20 queues, 50 kinds, created one after the other over the
# last day, so that the hour's sparklines have data) beside the pg-boss
# dashboard, which renders on the server, on N pg-boss jobs in the same mix
# of states on the same PostgreSQL, and beside qel on an empty database, all
# in the same run (bench/lib/first_figure.mjs: rounds alternate which side
# goes first; each prints what its median cold load fetched before the
# figure). The goal is qel at most 1.0 times the peer, cold and warm.
#
# The peer is installed from npm (bench/lib/peers/dashboard/package.json and
# its lockfile, pinned) into build/bench/peer-dashboard and seeded through
# pg-boss's own client (bench/lib/peers/dashboard/seed.mjs). Both packages
# declare Node 22 and run on Node 20 with npm's warning. If they cannot be
# installed or the dashboard does not answer, qel is measured alone.
# Needs the front end's npm packages (the build installs them) and chromium
# (scripts/install-deps.sh).
#
#   bench/ui_first_data.sh [N] [ROUNDS] [ADMIN_URL]
#
# ROUNDS (default 5) cold loads per side and page, each followed by
# UI_RELOADS (default 3) reloads. UI_PEER=0 leaves the peer out.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-1000000}
rounds=${2:-5}
reloads=${UI_RELOADS:-3}
qel=build/qel-cli/qel
frontend=qel-ui/frontend
peer_src=bench/lib/peers/dashboard
peer_dir=build/bench/peer-dashboard
[ -d "$frontend/node_modules/playwright-core" ] || { echo "run the build first: it installs the front end's packages" >&2; exit 1; }
source bench/lib/common.sh
bench_require node chromium "$qel"
bench_init "${3:-}"

work=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; bench_cleanup' EXIT

serve_qel() { # URL; sets $port
  port=$(bench_free_port)
  NO_COLOR=1 SPDLOG_LEVEL=warn "$qel" --database-url "$1" serve --host 127.0.0.1 --port "$port" \
    >"$work/qel.$port.log" 2>&1 &
  pids+=($!)
  bench_wait_http "$port" /api/capabilities
}
seconds_since() { # START (from `date +%s%N`)
  local ms=$(( ($(date +%s%N) - $1) / 1000000 ))
  printf '%d.%d' $(( ms / 1000 )) $(( ms % 1000 / 100 ))
}

# ------------------------------------------------------------------ qel
empty=$(bench_db ui_empty)
url=$(bench_db ui_jobs)
echo "loading $n canonical jobs ..." >&2
start=$(date +%s%N)
psql -X -q -o /dev/null -v ON_ERROR_STOP=1 -d "$url" <<SQL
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
echo "qel: $n jobs loaded in $(seconds_since "$start") s (one INSERT ... SELECT, then VACUUM ANALYZE)"
serve_qel "$url"
qel_port=$port
serve_qel "$empty"
empty_port=$port

# --------------------------------------------------------------- the peer
peer_port=
peer_unavailable() {
  echo "pg-boss dashboard unavailable: $1; qel's figures are printed alone" | tee -a "$work/peer.note" >&2
}
if [ "${UI_PEER:-1}" = 0 ]; then
  peer_unavailable "left out (UI_PEER=0)"
elif ! { mkdir -p "$peer_dir" && cp "$peer_src/package.json" "$peer_src/package-lock.json" "$peer_dir/" &&
         (cd "$peer_dir" && npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1; }; then
  peer_unavailable "npm ci failed ($(tail -1 "$work/npm.log"))"
else
  peer_db=${bench_prefix}_ui_peer
  psql -X -q -v ON_ERROR_STOP=1 -d "$bench_admin" -c "CREATE DATABASE $peer_db"
  bench_dbs+=("$peer_db")
  peer_url=$(bench_db_url "$peer_db")
  echo "seeding $n pg-boss jobs through pg-boss ..." >&2
  start=$(date +%s%N)
  if (cd "$peer_dir" && node "$OLDPWD/$peer_src/seed.mjs" "$peer_url" "$n" "${UI_SEED_CLIENTS:-4}") >"$work/seed.log" 2>&1; then
    psql -X -q -d "$peer_url" -c "VACUUM ANALYZE pgboss.job"
    echo "pg-boss: $n jobs seeded in $(seconds_since "$start") s through its client, then VACUUM ANALYZE ($(psql -X -At -d "$peer_url" -c "SELECT string_agg(state || ' ' || c, ', ' ORDER BY state)
                                         FROM (SELECT state, count(*) AS c FROM pgboss.job GROUP BY state) AS s"))"
    peer_port=$(bench_free_port)
    (cd "$peer_dir" && DATABASE_URL=$peer_url HOST=127.0.0.1 PORT=$peer_port NODE_ENV=production \
       exec node node_modules/@pg-boss/dashboard/bin/cli.js) >"$work/peer.log" 2>&1 &
    pids+=($!)
    # It must render both pages, not just listen: a schema it does not
    # expect answers 500.
    bench_wait_http "$peer_port" / 2>/dev/null || true
    for path in / "/jobs?state=failed"; do
      code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$peer_port$path" || true)
      if [ "$code" != 200 ]; then
        peer_unavailable "$path answered ${code:-nothing} ($(grep -m1 -i error "$work/peer.log" || true))"
        peer_port=
        break
      fi
    done
  else
    peer_unavailable "seeding failed ($(tail -1 "$work/seed.log"))"
  fi
fi

# ------------------------------------------------------- the measurement
python3 - "$work/spec.json" "$qel_port" "$empty_port" "$peer_port" <<'PY'
import json, sys
out, qel, empty, peer = sys.argv[1:5]
def side(system, port, path, figure, empty_text=None):
    s = {"system": system, "url": f"http://127.0.0.1:{port}{path}", "figure": figure}
    if empty_text: s["empty"] = empty_text
    return s
pages = []
for name, path, qel_figure, peer_figure in [
        ("dashboard, first figure", "/", '[data-testid="count-available"]', "main .pgb-num"),
        ("failed list, first row", "/jobs?state=failed", "main tbody tr", "main tbody tr")]:
    sides = [side("qel", qel, path, qel_figure)]
    if peer: sides.append(side("pg-boss dashboard", peer, path, peer_figure))
    sides.append(side("qel, empty database", empty, path, qel_figure, "No jobs match."))
    pages.append({"name": name, "sides": sides})
json.dump({"pages": pages}, open(out, "w"))
PY
echo "== $n jobs each; load average $(cut -d' ' -f1-3 /proc/loadavg)"
node bench/lib/first_figure.mjs --spec "$work/spec.json" --rounds "$rounds" --reloads "$reloads" \
  --chromium "$(command -v chromium)" --frontend "$frontend"
[ -n "$peer_port" ] || echo "(no peer in this run: the last figures taken beside it on this machine, at 1,000,000 jobs, were qel 692 ms cold against the peer's 429 ms for the dashboard's first figure)"

# What a search costs: each examines at most its window of the newest jobs,
# the first page with no match the worst case (the whole window).
echo "== job searches on $n jobs"
for query in 'args=%7B%22n%22%3A999990%7D' 'args=%7B%22n%22%3A-1%7D' 'error=failed+999997' 'error=no+such+text' \
             'state=failed&error=no+such+text' 'since=2000-01-01T00%3A00%3A00Z&limit=100'; do
  curl -s -o /dev/null -D "$work/headers" -w "search $query: %{time_total} s" "http://127.0.0.1:$qel_port/api/jobs?$query"
  { grep -i '^qel-search-resume' "$work/headers" || true; } | tr -d '\r' | sed 's/^/, /' | tr -d '\n'
  echo
done
