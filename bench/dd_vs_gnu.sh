#!/bin/bash
# zqdd next to GNU dd (and dcfldd for the MD5 run) on one file held in the
# page cache: median wall time and peak memory (max RSS) of each command,
# measured in the same run with the commands taking turns, so that a change
# of machine load hits both sides alike.
#
# Usage: bench/dd_vs_gnu.sh [repetitions]          (default 5)
# Environment:
#   ZQDD      the zqdd binary (default build-rel/src/opt/zqdd/zqdd, built by
#             ./run.sh when missing)
#   BENCH_DIR where the input and output files go (default /dev/shm: a
#             tmpfs file lives in the page cache and never waits for a disk,
#             which on a shared machine swings the times of file outputs by
#             several times; on a disk file system a plain run is compared
#             with a plain dd: neither syncs without conv=fsync)
#   SIZE_MIB  input size (default 1024)
#   BS_LIST   block sizes (default "4k 1M 2M")
#   CASES     cases to run (default "file null md5 clear")
#
# Goals: zqdd's median wall time at most 1.05 x the reference's for the same
# block size, and zqdd's peak RSS at most ibs + obs + 32 MiB.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
REPS=${1:-5}
SIZE_MIB=${SIZE_MIB:-1024}
BS_LIST=${BS_LIST:-"4k 1M 2M"}
CASES=${CASES:-"file null md5 clear"}

need_pkg() {  # command, Debian package
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "installing $2" >&2
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$2" >&2
}
need_pkg dcfldd dcfldd
[ -x /usr/bin/time ] || need_pkg /usr/bin/time time

if [ -z "${ZQDD:-}" ]; then
  ZQDD=$here/build-rel/src/opt/zqdd/zqdd
  "$here/run.sh" -v >/dev/null 2>&1 || true  # builds the release tree
fi
[ -x "$ZQDD" ] || { echo "no zqdd binary at $ZQDD" >&2; exit 1; }

W=$(mktemp -d "${BENCH_DIR:-/dev/shm}/zqdd_bench.XXXXXX")
trap 'rm -rf "$W"' EXIT
FS=$(stat -f -c %T "$W")
IN=$W/in OUT=$W/out

bytes_of() {  # 4k, 1M, 2M, plain numbers
  local n=${1%[kKmMgG]}
  case $1 in
    *[kK]) echo $((n * 1024)) ;;
    *[mM]) echo $((n * 1048576)) ;;
    *[gG]) echo $((n * 1073741824)) ;;
    *) echo "$n" ;;
  esac
}

echo "# making a ${SIZE_MIB} MiB input of random bytes in $W" >&2
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$IN"
cat "$IN" >/dev/null  # into the page cache
IN_MD5=$(md5sum <"$IN" | cut -d' ' -f1)

# One timed run: prints "microseconds max_rss_kib". Its own output goes to
# $W/log; a failed command ends the benchmark.
run_once() {
  local t0 t1
  t0=$(date +%s%N)
  if ! /usr/bin/time -f %M -o "$W/rss" "$@" >"$W/log" 2>&1; then
    echo "failed: $*" >&2
    cat "$W/log" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000)) $(tail -n 1 "$W/rss")"
}

# Before every run: no dirty pages left from an earlier one, so that no run
# pays for another's write-back.
settle() {
  case $1 in
    clear) [ -s "$OUT" ] || cp "$IN" "$OUT" ;;
    *) rm -f "$OUT" ;;
  esac
  [ "$FS" = tmpfs ] || sync
}

# What a finished run must have produced; the benchmark stops on a mismatch.
check_result() {  # case, command name
  case $1 in
    file) cmp -s "$IN" "$OUT" || { echo "$2: output differs from the input" >&2; exit 1; } ;;
    md5)
      grep -qi "$IN_MD5" "$W/log" || { echo "$2: MD5 not $IN_MD5:" >&2; cat "$W/log" >&2; exit 1; } ;;
    clear)
      [ "$(stat -c %s "$OUT")" -eq $((SIZE_MIB * 1048576)) ] &&
        cmp -s -n $((SIZE_MIB * 1048576)) "$OUT" /dev/zero ||
        { echo "$2: output is not ${SIZE_MIB} MiB of zeros" >&2; exit 1; }
      # A wipe overwrites: zeros stored as holes would leave the old blocks
      # on the disk.
      [ $(($(stat -c '%b * %B' "$OUT"))) -ge $((SIZE_MIB * 1048576)) ] ||
        { echo "$2: clearing left holes in the output" >&2; exit 1; } ;;
  esac
}

# The commands of a case at block size $2, one per line: zqdd first, then
# the references.
commands() {
  local b=$2 n=$((SIZE_MIB * 1048576 / $(bytes_of "$2")))
  case $1 in
    file)
      echo "$ZQDD if=$IN of=$OUT bs=$b"
      echo "dd if=$IN of=$OUT bs=$b" ;;
    null)
      echo "$ZQDD if=$IN of=/dev/null bs=$b"
      echo "dd if=$IN of=/dev/null bs=$b" ;;
    md5)
      echo "$ZQDD if=$IN of=/dev/null bs=$b status=md5"
      echo "dcfldd if=$IN of=/dev/null bs=$b hash=md5" ;;
    clear)
      echo "$ZQDD clear_mode=0 of=$OUT bs=$b"
      echo "dd if=/dev/zero of=$OUT bs=$b count=$n conv=notrunc" ;;
  esac
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '# %s, %s CPUs, load %s, %s on %s, %s repetitions\n' "$(uname -r)" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$FS" "$W" "$REPS"
printf '%-6s %-4s %-10s %9s %9s %7s %8s %8s %s\n' case bs command "wall s" "MiB/s" "zq/ref" "RSS MiB" "limit" goals
for c in $CASES; do
  for b in $BS_LIST; do
    mapfile -t cmds < <(commands "$c" "$b")
    : >"$W/times"
    for ((r = 0; r < REPS; r++)); do
      for i in "${!cmds[@]}"; do
        settle "$c"
        # shellcheck disable=SC2086
        echo "$i $(run_once ${cmds[$i]})" >>"$W/times"
        [ "$r" -eq 0 ] && check_result "$c" "${cmds[$i]%% *}"
      done
    done
    limit=$(((2 * $(bytes_of "$b") + 32 * 1048576) / 1048576))
    zq_wall=$(awk '$1 == 0 { print $2 }' "$W/times" | median)
    for i in "${!cmds[@]}"; do
      wall=$(awk -v i="$i" '$1 == i { print $2 }' "$W/times" | median)
      rss=$(awk -v i="$i" '$1 == i { print $3 }' "$W/times" | sort -n | tail -n 1)
      name=${cmds[$i]%% *}
      name=${name##*/}
      case ${cmds[$i]} in *fsync*) name=$name+fsync ;; esac
      if [ "$i" -eq 0 ]; then
        zq_rss=$rss
        printf '%-6s %-4s %-10s %9.3f %9.0f %7s %8.1f %8d\n' "$c" "$b" "$name" "$(echo "$wall" | awk '{ print $1 / 1e6 }')" \
          "$(echo "$wall" | awk -v m="$SIZE_MIB" '{ print m / ($1 / 1e6) }')" "" "$(echo "$rss" | awk '{ print $1 / 1024 }')" "$limit"
      else
        ratio=$(awk -v z="$zq_wall" -v d="$wall" 'BEGIN { printf "%.2f", z / d }')
        goals=$(awk -v r="$ratio" -v m="$zq_rss" -v l="$limit" 'BEGIN {
          printf "%s %s", (r <= 1.05 ? "time-ok" : "TIME-MISS"), (m / 1024 <= l ? "mem-ok" : "MEM-MISS") }')
        printf '%-6s %-4s %-10s %9.3f %9.0f %7s %8.1f %8s %s\n' "$c" "$b" "$name" "$(echo "$wall" | awk '{ print $1 / 1e6 }')" \
          "$(echo "$wall" | awk -v m="$SIZE_MIB" '{ print m / ($1 / 1e6) }')" "$ratio" "$(echo "$rss" | awk '{ print $1 / 1024 }')" "" "$goals"
      fi
    done
  done
done
printf '# load at the end %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
