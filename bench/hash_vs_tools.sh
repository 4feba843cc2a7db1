#!/bin/bash
# zqdd's hash mode next to the single-file tools on one file held in the page
# cache, the commands taking turns in every repetition so that a change of
# machine load hits all of them alike:
#
#   psha256  zqdd hash_mode=psha256 (one pool worker per CPU)  vs sha256sum
#   pxxh3    zqdd hash_mode=pxxh3                             vs cat >/dev/null
#   md5, sha1, sha256, sha512
#            zqdd hash_mode=ALG (one hashing thread)           vs openssl dgst -ALG
#   bcount   zqdd bcount_mode=u8 (pool)                        vs cat >/dev/null
#
# Prints the median wall time of each command, zqdd's time over the
# reference's, zqdd's largest peak RSS over the runs, and the load average
# before and after.
#
# Usage: bench/hash_vs_tools.sh [repetitions]           (default 5)
# Environment:
#   ZQDD      the zqdd binary (default build-rel/src/opt/zqdd/zqdd, built by
#             ./run.sh when missing)
#   BENCH_DIR where the input goes (default /dev/shm, in the page cache)
#   SIZE_MIB  input size (default 1024)
#   BS        zqdd's block size (default 2M, the default of hash runs)
#   CASES     cases to run (default "psha256 pxxh3 md5 sha1 sha256 sha512 bcount")
#
# Goals: psha256 at most 0.15 x sha256sum's time on 8 cores, pxxh3 at least
# 0.8 x the rate of cat (time at most 1.25 x cat's), sha256 at most 1.05 x
# openssl's time with a peak RSS of at most 32 MiB (md5, sha1, sha512 too),
# bcount like pxxh3.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
REPS=${1:-5}
SIZE_MIB=${SIZE_MIB:-1024}
BS=${BS:-2M}
CASES=${CASES:-"psha256 pxxh3 md5 sha1 sha256 sha512 bcount"}

if [ -z "${ZQDD:-}" ]; then
  ZQDD=$here/build-rel/src/opt/zqdd/zqdd
  "$here/run.sh" -v >/dev/null 2>&1 || true  # builds the release tree
fi
[ -x "$ZQDD" ] || { echo "no zqdd binary at $ZQDD" >&2; exit 1; }

W=$(mktemp -d "${BENCH_DIR:-/dev/shm}/zqdd_hbench.XXXXXX")
trap 'rm -rf "$W"' EXIT
IN=$W/in

echo "# making a ${SIZE_MIB} MiB input of random bytes in $W" >&2
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$IN"
cat "$IN" >/dev/null

# The first run of each case checks the digest against the outside tool.
check() {  # case
  local got want up
  case $1 in
    md5|sha1|sha256|sha512)
      up=$(echo "$1" | tr a-z A-Z)
      got=$("$ZQDD" if="$IN" hash_mode="$1" bs="$BS" 2>/dev/null | sed -n "s/^$up: //p")
      want=$("$1sum" "$IN" | cut -d' ' -f1)
      [ "$got" = "$want" ] || { echo "$1 differs: $got $want" >&2; exit 1; } ;;
    *)
      "$ZQDD" if="$IN" "$(zq_words "$1")" bs="$BS" >/dev/null 2>"$W/log" ||
        { cat "$W/log" >&2; exit 1; }
      grep -q "^$((SIZE_MIB * 1048576)) bytes" "$W/log" || { cat "$W/log" >&2; exit 1; } ;;
  esac
}

zq_words() {
  case $1 in
    bcount) echo bcount_mode=u8 ;;
    *) echo "hash_mode=$1" ;;
  esac
}

ref_cmd() {  # case -> the reference command line
  case $1 in
    psha256) echo "sha256sum $IN" ;;
    md5|sha1|sha256|sha512) echo "openssl dgst -$1 $IN" ;;
    *) echo "cat $IN" ;;
  esac
}

# Wall microseconds of one run; its output is dropped. Its peak RSS (KiB)
# goes to $W/rss.
run_once() {
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -o "$W/rss" -f %M "$@" >/dev/null 2>"$W/log" ||
    { echo "failed: $*" >&2; cat "$W/log" >&2; exit 1; }
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}

# A zqdd run's time; the caller keeps the largest peak RSS of $W/rss.
run_zq() { run_once "$ZQDD" if="$IN" "$(zq_words "$1")" bs="$BS"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "# $(nproc) CPUs, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %10s %-22s %10s %8s %10s %9s\n' case "zqdd s" reference "ref s" zq/ref "zqdd MB/s" "RSS MiB"
for c in $CASES; do
  check "$c"
  zs="" rs="" rss=0
  for i in $(seq "$REPS"); do
    # Taking turns at going first.
    if [ $((i % 2)) -eq 1 ]; then
      z=$(run_zq "$c"); zs="$zs $z"; rss=$(awk -v a="$rss" 'NR == 1 { print ($1 > a ? $1 : a) }' "$W/rss")
      # shellcheck disable=SC2046
      rs="$rs $(run_once $(ref_cmd "$c"))"
    else
      # shellcheck disable=SC2046
      rs="$rs $(run_once $(ref_cmd "$c"))"
      z=$(run_zq "$c"); zs="$zs $z"; rss=$(awk -v a="$rss" 'NR == 1 { print ($1 > a ? $1 : a) }' "$W/rss")
    fi
  done
  zm=$(printf '%s\n' $zs | median)
  rm_=$(printf '%s\n' $rs | median)
  ref=$(ref_cmd "$c" | awk '{ print $1 == "openssl" ? $1 " " $2 " " $3 : $1 }')
  awk -v c="$c" -v z="$zm" -v r="$rm_" -v ref="$ref" -v size="$SIZE_MIB" -v rss="$rss" \
    'BEGIN { printf "%-8s %10.3f %-22s %10.3f %8.2f %10.0f %9.1f\n", c, z / 1e6, ref, r / 1e6, z / r, size * 1048576 / z, rss / 1024 }'
done
echo "# load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
