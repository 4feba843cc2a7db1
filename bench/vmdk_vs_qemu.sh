#!/bin/sh
# Writing a streamOptimized VMDK file with zqdd next to
# `qemu-img convert -O vmdk -o subformat=streamOptimized` on the same
# half-compressible file (alternating 2 MiB of random bytes and 2 MiB of
# English-like text), in the same run, `rounds` times each, the tools taking
# turns at going first. zqdd runs twice: at its default pack_level (0: grains
# stored by deflate without compression) and at pack_level=6, the zlib level
# qemu-img uses. Prints the median and best wall time of each, the ratios
# zqdd / qemu-img of the medians, the output sizes, and checks that qemu-img
# reads every zqdd file back to the source.
# Usage: bench/vmdk_vs_qemu.sh [build-dir [size-MiB [rounds]]]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$here/build-rel}
MIB=${2:-1024}
ROUNDS=${3:-5}
ZQDD="$BUILD/src/opt/zqdd/zqdd"
[ -x "$ZQDD" ] || "$here/run.sh" -v >/dev/null
[ -x "$ZQDD" ] || { echo "no $ZQDD" >&2; exit 1; }
command -v qemu-img >/dev/null || { echo "qemu-img (Debian package qemu-utils) is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vmdk_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
src="$work/disk.raw"
/usr/bin/python3 "$here/bench/half_compressible.py" "$src" "$MIB"

now() { date +%s%N; }
# One timed step after a sync; prints its wall ms.
step() {
  sync
  a=$(now)
  "$@" >/dev/null 2>&1
  b=$(now)
  echo $(((b - a) / 1000000))
}
t_z0="" t_z6="" t_q=""
i=0
while [ "$i" -lt "$ROUNDS" ]; do
  rm -f "$work/z0.vmdk" "$work/z6.vmdk" "$work/q.vmdk"
  if [ $((i % 2)) -eq 0 ]; then
    q=$(step qemu-img convert -O vmdk -o subformat=streamOptimized "$src" "$work/q.vmdk")
    z0=$(step "$ZQDD" if="$src" of="$work/z0.vmdk" status=none)
    z6=$(step "$ZQDD" if="$src" of="$work/z6.vmdk?pack_level=6" status=none)
  else
    z6=$(step "$ZQDD" if="$src" of="$work/z6.vmdk?pack_level=6" status=none)
    z0=$(step "$ZQDD" if="$src" of="$work/z0.vmdk" status=none)
    q=$(step qemu-img convert -O vmdk -o subformat=streamOptimized "$src" "$work/q.vmdk")
  fi
  t_z0="$t_z0 $z0" t_z6="$t_z6 $z6" t_q="$t_q $q"
  i=$((i + 1))
done
for f in z0 z6 q; do
  qemu-img convert -f vmdk -O raw "$work/$f.vmdk" "$work/$f.raw"
  cmp "$src" "$work/$f.raw" || { echo "$f.vmdk does not read back to the source" >&2; exit 1; }
  rm -f "$work/$f.raw"
done

stats() {  # median and best of a list of milliseconds
  echo "$1" | tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1] }'
}
set -- $(stats "$t_q") $(stats "$t_z0") $(stats "$t_z6")
echo "file: $MIB MiB, half random, half text; $ROUNDS rounds; $(nproc) processors"
printf '%-28s %14s %8s %14s\n' tool "ms med/best" ratio "size bytes"
printf '%-28s %14s %8s %14s\n' "qemu-img streamOptimized" "$1/$2" 1.00 "$(stat -c %s "$work/q.vmdk")"
printf '%-28s %14s %8.2f %14s\n' "zqdd pack_level=0" "$3/$4" "$(echo "$3 $1" | awk '{ print $1 / $2 }')" \
  "$(stat -c %s "$work/z0.vmdk")"
printf '%-28s %14s %8.2f %14s\n' "zqdd pack_level=6" "$5/$6" "$(echo "$5 $1" | awk '{ print $1 / $2 }')" \
  "$(stat -c %s "$work/z6.vmdk")"
echo "(ratio: zqdd / qemu-img of the median wall times)"
