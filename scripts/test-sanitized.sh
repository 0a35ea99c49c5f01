#!/usr/bin/env bash
# The C++ tests (GoogleTest) built with AddressSanitizer and
# UndefinedBehaviorSanitizer, against a throwaway cluster of their own. They
# are built in build-fuzz/ with clang beside the fuzz targets
# (scripts/fuzz.sh), whose instrumentation they share: one instrumented build
# of the libraries serves both, and clang at -O0 compiles it in a fraction
# of the time an optimised one takes. Any finding (a bad access, a leak,
# undefined behaviour) fails the test that hit it. Extra arguments go to
# ctest; `--build-only` alone builds and runs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
# The binary too: the cluster's template database is migrated by it.
./scripts/fuzz.sh build qel qel_model_tests qel_cli_tests
if [ "${1:-}" = --build-only ]; then exit 0; fi
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-fuzz
ctest --output-on-failure -j "$(nproc)" --timeout 900 -L gtest "$@"
