#!/bin/sh
# Fuzzes every target (or those named after the time) for SECONDS each
# (default 60), at most FUZZ_JOBS (default 4) side by side, in a clang build
# directory of its own (FUZZ_BUILD_DIR, default build-fuzz). Each target
# starts from its seeds and keeps what it learns in <build>/fuzz-out/<target>;
# a finding lands there as crash-*, leak-*, timeout-* or oom-*, and fuzzing
# goes on past it. Exits 1 naming the targets that found anything
# (findings.sh). FUZZ_PREBUILT=1 fuzzes the targets already built in
# <build>/tests/fuzz (fuzz_<target>) without building.
#   tests/fuzz/run.sh [seconds] [target...]
set -eu
secs=${1:-60}
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-4}
all=$(cd "$here" && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
targets=${*:-$all}

if [ "${FUZZ_PREBUILT:-0}" != 1 ]; then
  launcher=
  command -v ccache >/dev/null && launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  # shellcheck disable=SC2086
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZQ_FUZZ=ON -DZQ_TESTS=OFF $launcher >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
fi

for t in $targets; do
  mkdir -p "$build/fuzz-out/$t/corpus"
done
# One fuzzing process per target; xargs bounds how many run at once.
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$jobs" -I{} sh -c '
  out="$1/fuzz-out/$2"
  seeds="$3/corpus/$2/seeds"
  [ -d "$seeds" ] || seeds=
  "$1/tests/fuzz/fuzz_$2" "$out/corpus" ${seeds:+"$seeds"} -max_total_time="$4" -timeout=10 \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -rss_limit_mb=4096 -malloc_limit_mb=2100 -artifact_prefix="$out/" \
    >"$out/log" 2>&1 || true
' sh "$build" {} "$here" "$secs"

# shellcheck disable=SC2086
exec "$here/findings.sh" "$build/fuzz-out" $targets
