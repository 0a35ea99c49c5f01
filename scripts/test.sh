#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, and runs every test
# through CTest, which starts a throwaway PostgreSQL cluster, migrates a
# template database, and removes the cluster afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
