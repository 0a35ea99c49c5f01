#!/usr/bin/env bash
# Configures and builds qel into build/ (installing missing packages first).
# QEL_WARNINGS_AS_ERRORS=ON makes every compiler warning fail the build (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_WARNINGS_AS_ERRORS="${QEL_WARNINGS_AS_ERRORS:-OFF}" >/dev/null
cmake --build build -j "$(nproc)"
