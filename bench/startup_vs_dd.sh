#!/bin/bash
# Start-up and exit: an empty copy (if=/dev/zero of=/dev/null count=0) by
# zqdd next to GNU dd. Each repetition times a batch of runs of one command,
# then of the other; prints the median time per run, the ratio and, once,
# what each start maps and asks of the kernel (libraries, system calls,
# threads, page faults when perf is there).
#
# Usage: bench/startup_vs_dd.sh [repetitions [runs per batch]]   (default 15, 20)
# Environment: ZQDD the zqdd binary (default build-rel/src/opt/zqdd/zqdd,
# built by ./run.sh when missing).
# Goal: zqdd at most 2 x dd's time.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
REPS=${1:-15}
RUNS=${2:-20}
if [ -z "${ZQDD:-}" ]; then
  ZQDD=$here/build-rel/src/opt/zqdd/zqdd
  [ -x "$ZQDD" ] || "$here/run.sh" -v >/dev/null 2>&1 || true
fi
[ -x "$ZQDD" ] || { echo "no zqdd binary at $ZQDD" >&2; exit 1; }
DD=$(command -v dd)

batch() {  # command... -> microseconds per run
  local t0 t1 i
  t0=$(date +%s%N)
  for ((i = 0; i < RUNS; i++)); do "$@" >/dev/null 2>&1; done
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000 / RUNS))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

load0=$(cut -d' ' -f1-3 /proc/loadavg)
zq="" ref=""
for ((r = 0; r < REPS; r++)); do
  zq="$zq $(batch "$ZQDD" if=/dev/zero of=/dev/null count=0)"
  ref="$ref $(batch "$DD" if=/dev/zero of=/dev/null count=0)"
done
zq_us=$(echo "$zq" | tr ' ' '\n' | grep . | median)
ref_us=$(echo "$ref" | tr ' ' '\n' | grep . | median)

profile() {  # name, command...: libraries initialised, system calls, threads started, page faults
  local name=$1 libs calls threads faults=- out
  shift
  libs=$(LD_DEBUG=files "$@" 2>&1 >/dev/null | grep -c 'calling init:' || true)
  calls=$(strace -f -c -o /dev/stdout "$@" 2>/dev/null | awk '$NF == "total" { print $4 }')
  threads=$(strace -f -e trace=clone,clone3 -o /dev/stdout "$@" 2>/dev/null | grep -c 'clone' || true)
  # Where a page fault is dear (a virtual machine), faults are most of a
  # start's cost.
  if command -v perf >/dev/null; then
    out=$(mktemp)
    perf stat -x, -o "$out" -r 5 -e page-faults "$@" >/dev/null 2>&1 &&
      faults=$(awk -F, '/page-faults/ { print $1 }' "$out")
    rm -f "$out"
  fi
  printf '%-5s %9s %12s %8s %11s\n' "$name" "$libs" "$calls" "$threads" "${faults:--}"
}
printf '# %s CPUs, load %s at the start, %s at the end; %s batches of %s runs\n' "$(nproc)" "$load0" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$REPS" "$RUNS"
printf '%-5s %10s %8s %7s\n' tool "us/run" "zq/dd" goal
printf '%-5s %10s\n' dd "$ref_us"
ratio=$(awk -v z="$zq_us" -v d="$ref_us" 'BEGIN { printf "%.2f", z / d }')
printf '%-5s %10s %8s %7s\n' zqdd "$zq_us" "$ratio" "$(awk -v r="$ratio" 'BEGIN { print (r <= 2 ? "ok" : "MISS") }')"
if command -v strace >/dev/null; then
  printf '%-5s %9s %12s %8s %11s\n' tool "libraries" "system calls" threads "page faults"
  profile dd "$DD" if=/dev/zero of=/dev/null count=0
  profile zqdd "$ZQDD" if=/dev/zero of=/dev/null count=0
fi
