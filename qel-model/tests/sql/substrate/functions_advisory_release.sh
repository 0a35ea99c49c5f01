#!/usr/bin/env bash
# A lane-sequence move that is cancelled (statement timeout) while it waits
# for the sequence lock, or while it holds it, must leave no session advisory
# lock behind: on a pooled connection a leaked lock would block the lane for
# good. Covers set_sequence_next, reserve_enqueue_seq and the enqueue-head
# trigger.
#
#   functions_advisory_release.sh DATABASE_URL
set -euo pipefail
url=${1:?usage: functions_advisory_release.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)

q() { psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

app="qel_lock_holder_$$"
holder_pid=
holders() { q -c "SELECT count(*) FROM pg_stat_activity WHERE application_name = '$app'"; }
# Ends the holder's transaction by cancelling its sleep; psql then exits.
release() {
  q -c "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = '$app'" >/dev/null
  if [ -n "$holder_pid" ]; then wait "$holder_pid" 2>/dev/null || true; fi
  holder_pid=
  for _ in $(seq 1 100); do [ "$(holders)" = 0 ] && return; sleep 0.05; done
  fail "the lock holder did not end"
}
trap 'if [ -n "$holder_pid" ]; then release; fi' EXIT

q -f "$here/../fixtures/worker.sql" >/dev/null
q -c "SELECT qel_test.create_lane('qel', 'leak')" >/dev/null
enqueue_seq=$(q -c "SELECT seq_name FROM qel.queue_enqueue_heads WHERE queue = 'leak'")
claim_seq=$(q -c "SELECT seq_name FROM qel.queue_claim_heads WHERE queue = 'leak'")

# Starts a session that runs $1 and then sleeps inside its open transaction,
# and waits until it sleeps.
hold() {
  PGAPPNAME=$app psql -X -q -v ON_ERROR_STOP=1 -d "$url" >/dev/null 2>&1 <<SQL &
BEGIN;
$1;
SELECT pg_sleep(30);
ROLLBACK;
SQL
  holder_pid=$!
  for _ in $(seq 1 100); do
    if [ "$(q -c "SELECT count(*) FROM pg_stat_activity
                   WHERE application_name = '$app' AND query LIKE '%pg_sleep%'
                     AND state = 'active'")" = 1 ]; then
      return
    fi
    sleep 0.05
  done
  fail "the lock holder did not start"
}

# Runs $1 under a 300 ms statement timeout, then reports in the same session
# how many advisory locks that session still holds.
timed_out_then_count() {
  psql -X -q -At -d "$url" 2>&1 <<SQL
SET statement_timeout = '300ms';
$1;
RESET statement_timeout;
SELECT 'advisory_locks=' || count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid();
SQL
}

check() { # name, holder statement, statement under timeout
  local name=$1 holder=$2 stmt=$3 out
  hold "$holder"
  out=$(timed_out_then_count "$stmt")
  release
  case "$out" in
    *"canceling statement due to statement timeout"*) ;;
    *) fail "$name: the statement was not cancelled by the timeout: $out" ;;
  esac
  case "$out" in
    *"advisory_locks=0"*) echo "ok - $name" ;;
    *) fail "$name: the session kept an advisory lock: $out" ;;
  esac
}

# While a reservation hands out values it holds the sequence lock, and a move
# or another reservation waits for it (the holder plays such a reservation).
reserving="SELECT pg_advisory_lock(hashtextextended('qel.$enqueue_seq', 0))"
check "set_sequence_next cancelled while waiting for the lock" \
  "$reserving" \
  "SELECT qel.set_sequence_next('$enqueue_seq', 50)"

check "reserve_enqueue_seq cancelled while waiting for the lock" \
  "$reserving" \
  "SELECT qel.reserve_enqueue_seq('leak', 2::smallint, 0::smallint, 1)"

# ALTER SEQUENCE keeps others from reading or moving the sequence, so the
# move is cancelled while it holds the advisory lock.
check "set_sequence_next cancelled while holding the lock" \
  "ALTER SEQUENCE qel.$claim_seq MAXVALUE 1000000" \
  "SELECT qel.set_sequence_next('$claim_seq', 50)"

check "enqueue-head bump cancelled while waiting for the lock" \
  "$reserving" \
  "UPDATE qel.queue_enqueue_heads SET next_seq = next_seq + 2 WHERE queue = 'leak'"

check "enqueue-head bump cancelled while holding the lock" \
  "ALTER SEQUENCE qel.$enqueue_seq MAXVALUE 1000000" \
  "UPDATE qel.queue_enqueue_heads SET next_seq = next_seq + 2 WHERE queue = 'leak'"

# Nothing is left that would block the lane for another session.
out=$(psql -X -q -At -v ON_ERROR_STOP=1 -d "$url" <<SQL
SET lock_timeout = '1s';
SELECT qel.set_sequence_next('$claim_seq', 7);
SELECT qel.set_sequence_next('$enqueue_seq', 9);
SELECT qel.sequence_next_value('$claim_seq') || ',' || qel.sequence_next_value('$enqueue_seq');
SQL
) || fail "the lane could not be moved afterwards"
[ "$(echo "$out" | tail -n1)" = "7,9" ] || fail "unexpected cursor values after the cancels: $out"
echo "ok - the lane moves again afterwards"
