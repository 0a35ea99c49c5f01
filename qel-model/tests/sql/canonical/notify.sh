#!/usr/bin/env bash
# Queue notifications of the canonical engine, observed by a second session:
# a job inserted as available and due announces itself on "qel:<queue>" with
# an empty payload when its transaction commits, and never otherwise.
#
#   notify.sh DATABASE_URL    (a migrated database)
set -euo pipefail
url=${1:?usage: notify.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fixtures/sessions.bash"

. "$here/fixtures/checks.bash"

# Notifications that reached the listener; with "wait", polls up to five
# seconds for at least one, otherwise gives them half a second to arrive.
received() {
  local out tries=1
  [ "${1:-}" = wait ] && tries=50
  while :; do
    out=$(session_run listener 'SELECT pg_sleep(0.1);' | grep '^Asynchronous notification' || true)
    tries=$((tries - 1))
    if [ -n "$out" ] || [ $tries -le 0 ]; then break; fi
  done
  if [ -z "${1:-}" ]; then
    out+=$(session_run listener 'SELECT pg_sleep(0.5);' | grep '^Asynchronous notification' || true)
  fi
  printf '%s' "$out"
}

long_queue=$(printf 'é%.0s' $(seq 65))

session_start listener "$url"
session_start writer "$url"
session_run listener "LISTEN \"qel:default\"; LISTEN \"qel:other\"; LISTEN \"qel:$long_queue\";" >/dev/null
writer_pid=$(session_run writer 'SELECT pg_backend_pid();')

session_run writer "BEGIN; INSERT INTO qel.jobs (kind) VALUES ('mail');" >/dev/null
check "an uncommitted insert announces nothing" "" "$(received)"
session_run writer "COMMIT;" >/dev/null
check "the commit announces the job on its queue's channel, without payload" \
  "Asynchronous notification \"qel:default\" received from server process with PID $writer_pid." \
  "$(received wait)"

session_run writer "BEGIN; INSERT INTO qel.jobs (kind) VALUES ('mail'); ROLLBACK;" >/dev/null
check "a rolled-back insert announces nothing" "" "$(received)"

session_run writer "
  BEGIN;
  INSERT INTO qel.jobs (kind, state, run_at) VALUES ('mail', 'retryable', now() + interval '1 minute');
  INSERT INTO qel.jobs (kind, state, run_at) VALUES ('mail', 'scheduled', now() + interval '1 hour');
  INSERT INTO qel.jobs (kind, run_at) VALUES ('mail', now() + interval '1 hour');
  INSERT INTO qel.jobs (kind, state) VALUES ('mail', 'running');
  UPDATE qel.jobs_hot SET state = 'available' WHERE state = 'running';
  COMMIT;" >/dev/null
check "waiting, future, running jobs and table updates announce nothing" "" "$(received)"

session_run writer "INSERT INTO qel.jobs (kind, queue) VALUES ('mail', 'other');" >/dev/null
check "each queue has its own channel" \
  "Asynchronous notification \"qel:other\" received from server process with PID $writer_pid." \
  "$(received wait)"

# LISTEN cuts a channel name to 63 bytes; the notification uses the same cut.
session_run writer "INSERT INTO qel.jobs (kind, queue) VALUES ('mail', '$long_queue');" >/dev/null
check "a queue whose channel name is too long is announced on the name LISTEN uses" \
  "Asynchronous notification \"qel:$(printf 'é%.0s' $(seq 29))\" received from server process with PID $writer_pid." \
  "$(received wait)"

checks_summary
