#!/usr/bin/env bash
# The C++ tests (GoogleTest) built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/, against a throwaway cluster of
# their own. Any finding (a bad access, a leak, undefined behaviour) fails
# the test that hit it. Extra arguments go to ctest; `--build-only` alone
# builds and runs nothing (.ci/run builds while the main suite runs).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=ON \
  -DQEL_WARNINGS_AS_ERRORS="${QEL_WARNINGS_AS_ERRORS:-OFF}" >/dev/null
# The binary too: the cluster's template database is migrated by it.
cmake --build build-asan -j "$(nproc)" --target qel qel_model_tests qel_cli_tests
if [ "${1:-}" = --build-only ]; then exit 0; fi
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-asan
ctest --output-on-failure -j "$(nproc)" --timeout 900 -L gtest "$@"
