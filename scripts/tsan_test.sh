#!/bin/sh
# Builds the ThreadSanitizer tree and runs the tests that run threads: the
# unit tests labelled "threads" and the end-to-end tests (other arguments go
# to ctest, e.g. -R e2e_status). Kept out of test.sh and CI: it takes longer
# than the whole ASan+UBSan suite. Every report counts: a run with one ends
# non-zero, and TSAN_OPTIONS from the environment are added to the defaults
# below. The exit status is the tests'.
set -eu
cd "$(dirname "$0")/.."
sh ./scripts/deps.sh test

BUILD=${ZQ_TSAN_BUILD:-build-tsan}
. ./scripts/ccache_env.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_TSAN=ON -DZQ_SANITIZE=OFF -DZQ_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cd "$BUILD"
# A program's exit waits atexit_sleep_ms for races of threads still running;
# the default second would lengthen each of the end-to-end tests' thousands
# of runs and the time a stop takes as a test measures it from outside.
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 atexit_sleep_ms=100 ${TSAN_OPTIONS:-}"
ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" -L 'threads|e2e' "$@"
