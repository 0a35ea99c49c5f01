#!/usr/bin/env bash
# The libFuzzer targets of qel-ui/fuzz, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/.
#
#   scripts/fuzz.sh replay            every target on its committed corpus, then
#                                     a fixed number of mutations from a fixed
#                                     seed: deterministic, the same on every run
#   scripts/fuzz.sh run TARGET [SECS] explores one target (default 60 s), new
#                                     inputs going to build-fuzz/finds/TARGET/
#   scripts/fuzz.sh build [TARGET...] only builds the fuzz targets, and the
#                                     named CMake targets with them
#
# The same folder serves scripts/test-sanitized.sh: the C++ tests are built
# with the same instrumentation beside the fuzz targets, so CI compiles the
# libraries once for both.
#
# The committed corpus (qel-ui/fuzz/corpus/<target without _fuzz>/) is only
# ever read. A crash exits nonzero and names the file that reproduces it;
# `build-fuzz/qel-ui/fuzz/TARGET FILE` runs that one input again.
#
# FUZZ_RUNS (default 20000, or what a target names in a "// replay-runs: N"
# line) is the number of mutations per target in a replay;
# FUZZ_JOBS (default: every core) the parallel jobs of the build.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build-fuzz
CORPORA=$ROOT/qel-ui/fuzz/corpus
RUNS=${FUZZ_RUNS:-20000}

usage() {
  echo "usage: scripts/fuzz.sh replay | run TARGET [SECONDS] | build" >&2
  exit 2
}

build() {
  ./scripts/install-deps.sh
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  # Only the libraries the targets link: no front end, tests or binaries.
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Fuzz -DQEL_FUZZ=ON -DQEL_UI_FRONTEND=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
  cmake --build "$BUILD" -j "${FUZZ_JOBS:-$(nproc)}" --target qel_fuzz "$@"
}

targets() {
  find "$BUILD/qel-ui/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz TARGET_EXE SCRATCH LOG ARGS...: runs one target with its committed
# corpus read after SCRATCH, so that what it finds is written to SCRATCH;
# a crash's reproducer lands in SCRATCH too.
fuzz() {
  local exe=$1 scratch=$2 log=$3
  shift 3
  local name corpus
  name=$(basename "$exe")
  corpus=$CORPORA/${name%_fuzz}
  mkdir -p "$scratch"
  local dirs=("$scratch")
  if [ -d "$corpus" ]; then dirs+=("$corpus"); fi
  "$exe" -artifact_prefix="$scratch/" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@" "${dirs[@]}" \
    >"$log" 2>&1
}

# The reproducer a failed run wrote, from its log.
reproducer() {
  sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$1" | tail -n 1
}

replay() {
  build
  local work=$BUILD/replay
  rm -rf "$work"
  mkdir -p "$work"
  local pids=() names=()
  for exe in $(targets); do
    local name
    name=$(basename "$exe")
    local files=0
    if [ -d "$CORPORA/${name%_fuzz}" ]; then
      files=$(find "$CORPORA/${name%_fuzz}" -type f | wc -l)
    fi
    # -runs counts every execution, the corpus files' included. A target whose
    # inputs are slow names its own mutation count in a "replay-runs: N"
    # comment, so that the replay keeps to its time.
    local runs=$RUNS own
    own=$(sed -n 's|^// replay-runs: \([0-9][0-9]*\)$|\1|p' "$ROOT/qel-ui/fuzz/$name.cpp" | head -n 1)
    if [ -z "${FUZZ_RUNS:-}" ] && [ -n "$own" ]; then runs=$own; fi
    fuzz "$exe" "$work/$name" "$work/$name.log" -seed=1 -runs=$((files + runs)) &
    pids+=($!)
    names+=("$name")
  done
  if [ "${#names[@]}" -eq 0 ]; then
    echo "fuzz: no targets in qel-ui/fuzz" >&2
    exit 1
  fi
  local failed=0
  for i in "${!pids[@]}"; do
    local name=${names[$i]}
    if wait "${pids[$i]}"; then
      echo "ok   $name: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | grep -o '[0-9]*$') runs"
    else
      failed=1
      echo "FAIL $name"
      tail -n 60 "$work/$name.log"
      local repro
      repro=$(reproducer "$work/$name.log")
      if [ -n "$repro" ]; then
        echo "reproducer: $repro"
        echo "run again:  $BUILD/qel-ui/fuzz/$name $repro"
      fi
    fi
  done
  return "$failed"
}

run() {
  local target=${1%_fuzz}_fuzz seconds=${2:-60}
  build
  local exe=$BUILD/qel-ui/fuzz/$target
  if [ ! -x "$exe" ]; then
    echo "fuzz: no target $target; there are: $(targets | xargs -n1 basename | tr '\n' ' ')" >&2
    exit 2
  fi
  local finds=$BUILD/finds/$target log=$BUILD/finds/$target.log
  echo "exploring $target for ${seconds}s; new inputs go to $finds, the log to $log"
  if fuzz "$exe" "$finds" "$log" -max_total_time="$seconds"; then
    grep -E 'stat::|^Done' "$log" || true
  else
    tail -n 60 "$log"
    local repro
    repro=$(reproducer "$log")
    echo "reproducer: $repro"
    echo "run again:  $exe $repro"
    exit 1
  fi
}

case "${1:-}" in
  replay) replay ;;
  run) [ $# -ge 2 ] || usage; run "$2" "${3:-60}" ;;
  build) shift; build "$@" ;;
  *) usage ;;
esac
