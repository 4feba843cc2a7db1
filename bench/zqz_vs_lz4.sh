#!/bin/sh
# Writing and reading a zqz image with zqdd next to `lz4 -1` and `lz4 -d` on
# the same half-compressible file (alternating 2 MiB of random bytes and 2 MiB
# of English-like text), in the same run, `rounds` times each, alternating the
# tools. Prints the median and best wall time of each step, the ratio
# zqdd / lz4 of the medians, and the compressed sizes. Neither tool syncs
# its output (zqdd only with conv=fsync); lz4 is also timed followed by
# `sync FILE` (an fsync of its output) for comparison.
# Usage: bench/zqz_vs_lz4.sh [build-dir [size-MiB [rounds [zqdd words...]]]]
# (build-dir default build-rel, as ./run.sh builds it; extra words such as
# bs=4M go to both zqdd runs).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$here/build-rel}
MIB=${2:-1024}
ROUNDS=${3:-5}
[ $# -gt 3 ] && shift 3 || set --
words="$*"
ZQDD="$BUILD/src/opt/zqdd/zqdd"
[ -x "$ZQDD" ] || "$here/run.sh" -v >/dev/null
[ -x "$ZQDD" ] || { echo "no $ZQDD" >&2; exit 1; }
command -v lz4 >/dev/null || { echo "lz4 (Debian package lz4) is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zqz_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
src="$work/disk.raw"
/usr/bin/python3 "$here/bench/half_compressible.py" "$src" "$MIB"

now() { date +%s%N; }
i=0
ms() { echo $((($2 - $1) / 1000000)); }
t_zw="" t_lw="" t_zr="" t_lr="" t_lws="" t_lrs="" c_zw="" c_lw="" c_zr="" c_lr=""
# One timed step after a sync, so that no step pays for the write-back of
# the one before; prints its user CPU ms, its wall ms and, with a file, the
# wall ms including an fsync of that file.
step() {
  f=$1
  shift
  sync
  a=$(now)
  /usr/bin/time -f "%U" -o "$work/cpu" "$@" 2>/dev/null
  b=$(now)
  [ -n "$f" ] && sync "$f"
  c=$(now)
  echo "$(awk '{ printf "%d", $1 * 1000 }' "$work/cpu") $(ms "$a" "$b") $(ms "$a" "$c")"
}
while [ $i -lt "$ROUNDS" ]; do
  rm -f "$work/d.zqz" "$work/d.lz4" "$work/z.raw" "$work/l.raw"
  # The tools take turns at going first.
  if [ $((i % 2)) -eq 0 ]; then
    zt=$(step "" "$ZQDD" if="$src" of="$work/d.zqz" status=none "$@")
    lt=$(step "$work/d.lz4" lz4 -1 -q -f "$src" "$work/d.lz4")
  else
    lt=$(step "$work/d.lz4" lz4 -1 -q -f "$src" "$work/d.lz4")
    zt=$(step "" "$ZQDD" if="$src" of="$work/d.zqz" status=none "$@")
  fi
  set -- $zt $lt "$@"
  t_zw="$t_zw $2" t_lw="$t_lw $5" t_lws="$t_lws $6" c_zw="$c_zw $1" c_lw="$c_lw $4"
  shift 6
  if [ $((i % 2)) -eq 0 ]; then
    zt=$(step "" "$ZQDD" if="$work/d.zqz" of="$work/z.raw" status=none "$@")
    lt=$(step "$work/l.raw" lz4 -d -q -f "$work/d.lz4" "$work/l.raw")
  else
    lt=$(step "$work/l.raw" lz4 -d -q -f "$work/d.lz4" "$work/l.raw")
    zt=$(step "" "$ZQDD" if="$work/d.zqz" of="$work/z.raw" status=none "$@")
  fi
  set -- $zt $lt "$@"
  t_zr="$t_zr $2" t_lr="$t_lr $5" t_lrs="$t_lrs $6" c_zr="$c_zr $1" c_lr="$c_lr $4"
  shift 6
  i=$((i + 1))
done
cmp "$src" "$work/z.raw" && cmp "$src" "$work/l.raw" || { echo "round trip differs" >&2; exit 1; }

stats() {  # median and best of a list of milliseconds
  echo "$1" | tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1] }'
}
set -- $(stats "$t_zw") $(stats "$t_lw") $(stats "$t_lws") $(stats "$t_zr") $(stats "$t_lr") $(stats "$t_lrs")
echo "file: $MIB MiB, half random, half text; $ROUNDS rounds; zqdd words: ${words:-none}"
printf '%-6s %12s %12s %14s %8s %12s\n' step "zqdd ms" "lz4 ms" "lz4+fsync ms" "ratio" "ratio+fsync"
printf '%-6s %12s %12s %14s %8.2f %12.2f\n' write "$1/$2" "$3/$4" "$5/$6" \
  "$(echo "$1 $3" | awk '{ print $1 / $2 }')" "$(echo "$1 $5" | awk '{ print $1 / $2 }')"
printf '%-6s %12s %12s %14s %8.2f %12.2f\n' read "$7/$8" "$9/${10}" "${11}/${12}" \
  "$(echo "$7 $9" | awk '{ print $1 / $2 }')" "$(echo "$7 ${11}" | awk '{ print $1 / $2 }')"
set -- $(stats "$c_zw") $(stats "$c_lw") $(stats "$c_zr") $(stats "$c_lr")
echo "user CPU ms, median/best: write zqdd $1/$2 lz4 $3/$4; read zqdd $5/$6 lz4 $7/$8"
echo "(ms: median/best; ratio: zqdd / lz4 of the medians)"
zs=$(stat -c %s "$work/d.zqz")
ls_=$(stat -c %s "$work/d.lz4")
ss=$(stat -c %s "$src")
echo "sizes: input $ss, zqz $zs ($(echo "$zs $ss" | awk '{ printf "%.1f", 100 * $1 / $2 }') %), lz4 -1 $ls_ ($(echo "$ls_ $ss" | awk '{ printf "%.1f", 100 * $1 / $2 }') %)"
