#!/bin/sh
# Says what fuzzing left for each target in <out>/<target>: its log (of
# libFuzzer's -fork mode, as run.sh runs it) and its artifacts. Exits 1,
# naming the targets, when any found something or did not fuzz to its end.
#
# A crash counts when libFuzzer counted it, kept input or not: a crash that
# ends the process without reaching libFuzzer's handler (a handler of the
# program's own, an exit status) leaves no crash file, only the count. The
# -fork mode prints its counts before it looks at the job that just ended,
# so a crash of the last job shows only in the status it exits with.
#   tests/fuzz/findings.sh <out> target...
set -eu
out=$1
shift
failed=
for t in "$@"; do
  dir="$out/$t"
  log="$dir/log"
  [ -f "$log" ] || log=/dev/null
  runs=$(sed -n 's/^#\([0-9][0-9]*\):.*/\1/p' "$log" | tail -n 1)
  found=0
  [ -d "$dir" ] && found=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  counts=$(sed -n 's|.* oom/timeout/crash: \([0-9]*\)/\([0-9]*\)/\([0-9]*\) .*|\1 \2 \3|p' "$log" | tail -n 1)
  end=$(sed -n 's/^INFO: exiting: \(-*[0-9][0-9]*\) .*/\1/p' "$log" | tail -n 1)
  counts=${counts:-0 0 0}
  ooms=$(echo "$counts" | cut -d' ' -f1)
  timeouts=$(echo "$counts" | cut -d' ' -f2)
  crashes=$(echo "$counts" | cut -d' ' -f3)
  why=
  [ "$found" -eq 0 ] || why="$why, $found artifact(s)"
  [ "$crashes" -eq 0 ] || why="$why, $crashes crash(es) counted"
  [ "$timeouts" -eq 0 ] || why="$why, $timeouts time-out(s) counted"
  [ "$ooms" -eq 0 ] || why="$why, $ooms out-of-memory counted"
  if [ -z "$runs" ]; then
    why="$why, no fuzzing run in its log"
  elif [ -z "$end" ]; then
    why="$why, the fuzzer did not reach its end"
  elif [ "$end" -ne 0 ]; then
    why="$why, the last job ended with status $end"
  fi
  if [ -z "$why" ]; then
    echo "$t: $runs runs, 0 finding(s) in $dir"
  else
    echo "$t: ${runs:-?} runs, FOUND${why#,} in $dir"
    failed="$failed $t"
  fi
done
[ -z "$failed" ] && exit 0
echo "findings in:$failed"
exit 1
