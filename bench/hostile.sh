#!/usr/bin/env bash
# What hostile transport costs `qel serve`, beside the same server idle in
# the same run:
#   - CPU (% of one core, from /proc/PID/stat) and log growth during 5 s of
#     descriptor exhaustion: the server's descriptor limit is lowered under
#     it to 64 (its connection cap was fixed at start from a higher one)
#     while 400 clients connect and hold their sockets;
#     targets: under 10% of a core, under 1 MB of log in 5 s;
#   - resident memory (highest sample, and the process's peak) while one
#     client streams a 512 MiB trailer, and another a 512 MiB chunk
#     extension; target: under 64 MB.
#
#   bench/hostile.sh [ADMIN_URL]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
qel=build/qel-cli/qel
bench_require prlimit python3 "$qel"
bench_init "${1:-}"

work=$(mktemp -d)
qel_pid=
stop_server() {
  [ -n "$qel_pid" ] && kill "$qel_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
  bench_cleanup
}
trap stop_server EXIT

url=$(bench_db hostile)
port=$(bench_free_port)
NO_COLOR=1 "$qel" --database-url "$url" serve --port "$port" >"$work/qel.log" 2>&1 &
qel_pid=$!
bench_wait_http "$port" /api/capabilities

ticks_per_s=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$qel_pid/stat"; }
log_bytes() { stat -c %s "$work/qel.log"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$qel_pid/status"; }
peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$qel_pid/status"; }

# "cpu_percent log_bytes" over SECONDS while COMMAND runs (or sleeps).
measure() {
  local seconds=$1; shift
  local t0 l0 t1 l1
  t0=$(cpu_ticks); l0=$(log_bytes)
  if [ $# -gt 0 ]; then "$@"; else sleep "$seconds"; fi
  t1=$(cpu_ticks); l1=$(log_bytes)
  echo "$(echo "($t1 - $t0) * 100 / $ticks_per_s / $seconds" | bc -l) $((l1 - l0))"
}

# Clients that connect to the port and hold their sockets for SECONDS.
hold_connections() {
  python3 - "$port" "$1" "$2" <<'PY'
import socket, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
held, end = [], time.monotonic() + seconds
for _ in range(count):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    held.append(s)
time.sleep(max(0.0, end - time.monotonic()))
PY
}

# Streams a chunked POST whose trailer (or first chunk extension) grows to
# 512 MiB, until the server stops taking it; prints the bytes it took.
stream() {
  python3 - "$port" "$1" <<'PY'
import socket, sys
port, kind = int(sys.argv[1]), sys.argv[2]
head = (b"POST /api/jobs/bulk-retry HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n")
head += b"0\r\nX-T: " if kind == "trailer" else b"1;e="
s = socket.create_connection(("127.0.0.1", port), timeout=30)
sent, block = 0, b"t" * (1 << 20)
try:
    s.sendall(head)
    while sent < 512 << 20:
        s.sendall(block)
        sent += len(block)
except OSError:
    pass
print(sent)
PY
}

# RSS sampled every 50 ms while the stream runs: "highest_kb sent_bytes".
rss_during_stream() {
  local out="$work/stream.out" high=0 r
  stream "$1" >"$out" &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    r=$(rss_kb); [ "$r" -gt "$high" ] && high=$r
    sleep 0.05
  done
  wait "$pid" || true
  echo "$high $(cat "$out")"
}

read -r idle_cpu idle_log < <(measure 5)
hard=$(prlimit --pid "$qel_pid" --nofile --output HARD --noheadings | tr -d ' ')
prlimit --pid "$qel_pid" --nofile=64:"$hard"
read -r busy_cpu busy_log < <(measure 5 hold_connections 400 5)
prlimit --pid "$qel_pid" --nofile="$hard":"$hard"
sleep 1
curl -sf -o /dev/null "http://127.0.0.1:$port/api/capabilities" || { echo "the server no longer answers" >&2; exit 1; }

idle_rss=$(rss_kb)
read -r trailer_rss trailer_sent < <(rss_during_stream trailer)
read -r ext_rss ext_sent < <(rss_during_stream extension)
curl -sf -o /dev/null "http://127.0.0.1:$port/api/capabilities" || { echo "the server no longer answers" >&2; exit 1; }

printf '%-34s %14s %14s\n' "5 s of" "CPU (% core)" "log (bytes)"
printf '%-34s %14.1f %14d\n' "idle" "$idle_cpu" "$idle_log"
printf '%-34s %14.1f %14d\n' "descriptors exhausted (400 held)" "$busy_cpu" "$busy_log"
echo
printf '%-34s %14s %14s\n' "stream" "RSS high (MB)" "sent (MiB)"
printf '%-34s %14.1f %14s\n' "idle server" "$(echo "$idle_rss / 1024" | bc -l)" "-"
printf '%-34s %14.1f %14.1f\n' "512 MiB trailer" "$(echo "$trailer_rss / 1024" | bc -l)" "$(echo "$trailer_sent / 1048576" | bc -l)"
printf '%-34s %14.1f %14.1f\n' "512 MiB chunk extension" "$(echo "$ext_rss / 1024" | bc -l)" "$(echo "$ext_sent / 1048576" | bc -l)"
printf '%-34s %14.1f\n' "peak RSS of the process (VmHWM)" "$(echo "$(peak_kb) / 1024" | bc -l)"
echo
echo "the server's log lines about it (at most 8):"
grep "accept failed\|connection limit" "$work/qel.log" | head -8 || true
