#!/usr/bin/env bash
# Serves the dashboard in the foreground: starts `qel serve` on DATABASE_URL
# (bound to 127.0.0.1), waits until it answers, prints its address on
# standard output and keeps running until Ctrl-C or SIGTERM, which stop the
# server and wait for it to end (exit status 0). If the server ends by
# itself, its exit status is this script's.
#
#   QEL_BIN        the qel binary (default: build/qel-cli/qel)
#   QEL_RUN_PORT   the port (default: 3000)
# Further arguments go to `qel serve` (for example --read-only).
#
# scripts/run.sh runs this as its last step, on its local database.
set -euo pipefail
cd "$(dirname "$0")/.."

QEL="${QEL_BIN:-build/qel-cli/qel}"
HOST=127.0.0.1
PORT="${QEL_RUN_PORT:-3000}"
ADDRESS="http://$HOST:$PORT/"
: "${DATABASE_URL:?DATABASE_URL names the database to serve}"

# One GET of /api/capabilities (it needs no database) through bash's own
# TCP redirection, so that nothing beyond bash is needed; succeeds on a 200.
answers() {
  (
    exec 3<>"/dev/tcp/$HOST/$PORT"
    printf 'GET /api/capabilities HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
    IFS= read -r -t 5 status <&3
    [[ $status == "HTTP/1.1 200"* ]]
  ) 2>/dev/null
}

# Something else answering on the port would be taken for the dashboard.
if answers; then
  echo "port $PORT already answers (another qel serve?); choose another with QEL_RUN_PORT" >&2
  exit 1
fi

# Started in the background so that the address can be printed once it
# answers. A background command of a script ignores SIGINT, so Ctrl-C
# reaches the trap below, which stops the server with SIGTERM.
"$QEL" serve --host "$HOST" --port "$PORT" "$@" &
server=$!

# Stops the server, waits for it and exits with $1 (default 0).
stop() {
  trap - INT TERM
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  echo "qel serve stopped" >&2
  exit "${1:-0}"
}
trap 'stop 0' INT TERM

for _ in $(seq 300); do
  if ! kill -0 "$server" 2>/dev/null; then
    status=0
    wait "$server" || status=$?
    echo "qel serve ended before it answered (exit status $status)" >&2
    exit "$(( status == 0 ? 1 : status ))"
  fi
  if answers; then
    echo "Dashboard: $ADDRESS  (Ctrl-C stops it)"
    status=0
    wait "$server" || status=$?
    exit "$status"
  fi
  sleep 0.1
done
echo "qel serve did not answer on $ADDRESS within 30 seconds" >&2
stop 1
