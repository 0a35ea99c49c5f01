#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, and runs every test
# through CTest, which starts a throwaway PostgreSQL cluster, migrates a
# template database, and removes the cluster afterwards. `--no-build` first
# runs the tests of the build already in build/ (CI builds it in a phase of
# its own); other arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --no-build ]; then
  shift
else
  ./scripts/build.sh
fi
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
