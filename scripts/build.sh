#!/usr/bin/env bash
# Configures and builds qel into build/ (installing missing packages first).
# QEL_WARNINGS_AS_ERRORS=ON makes every compiler warning fail the build (CI).
# QEL_DEBUG_INFO=lines keeps only line tables, enough for a backtrace: full
# debug information is a fifth of the compile time, and CI never opens a
# debugger.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
debug=-g
if [ "${QEL_DEBUG_INFO:-full}" = lines ]; then debug=-g1; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" \
  -DQEL_WARNINGS_AS_ERRORS="${QEL_WARNINGS_AS_ERRORS:-OFF}" >/dev/null
cmake --build build -j "$(nproc)"
