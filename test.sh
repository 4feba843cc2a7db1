#!/bin/sh
# Installs what the build and the tests need (only when missing), builds the
# test tree with AddressSanitizer and UndefinedBehaviorSanitizer, and runs the
# whole suite. The exit status is the tests'.
set -eu
cd "$(dirname "$0")"
sh ./scripts/deps.sh test
# ZQ_INSTALL_ONLY=1: stop once the packages are in place.
[ "${ZQ_INSTALL_ONLY:-0}" = 1 ] && exit 0

BUILD=${ZQ_TEST_BUILD:-build-test}
. ./scripts/ccache_env.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=ON -DZQ_TESTS=ON >/dev/null
# A shared machine can ask for fewer jobs through CMake's and CTest's own
# variables.
cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cd "$BUILD"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Two jobs more than cores: the end-to-end tests wait on servers and
# time-outs part of the time, and on two cores this took an eighth off.
ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(($(nproc) + 2))}" "$@"
