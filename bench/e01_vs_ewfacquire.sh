#!/bin/sh
# Creating an E01 image with zqdd next to `ewfacquire` on the same
# half-compressible file (alternating 2 MiB of random bytes and 2 MiB of
# zeros and English-like text), in the same run, `rounds` times each, the
# tools taking turns at going first. Both store MD5 and SHA-1 and run at two
# compression settings: none (both tools' default) and fast (zqdd
# pack_level=1, ewfacquire -c fast). Prints the median and best wall time of
# each, the ratios zqdd / ewfacquire of the medians, the image sizes, and
# checks that ewfverify accepts every zqdd image.
# Usage: bench/e01_vs_ewfacquire.sh [build-dir [size-MiB [rounds]]]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$here/build-rel}
MIB=${2:-1024}
ROUNDS=${3:-5}
ZQDD="$BUILD/src/opt/zqdd/zqdd"
[ -x "$ZQDD" ] || "$here/run.sh" -v >/dev/null
[ -x "$ZQDD" ] || { echo "no $ZQDD" >&2; exit 1; }
command -v ewfacquire >/dev/null || { echo "ewfacquire (Debian package ewf-tools) is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/e01_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
src="$work/disk.raw"
/usr/bin/python3 "$here/bench/half_compressible.py" "$src" "$MIB" --zeros

now() { date +%s%N; }
# One timed step after a sync; prints its wall ms.
step() {
  sync
  a=$(now)
  "$@" >/dev/null 2>&1
  b=$(now)
  echo $(((b - a) / 1000000))
}
ewf() {  # level target
  if [ "$1" = none ]; then ewfacquire -u -q -d sha1 -t "$2" "$src"; else ewfacquire -u -q -d sha1 -c "$1" -t "$2" "$src"; fi
}
t_qn="" t_zn="" t_qf="" t_zf=""
i=0
while [ "$i" -lt "$ROUNDS" ]; do
  rm -f "$work"/*.E0*
  if [ $((i % 2)) -eq 0 ]; then
    qn=$(step ewf none "$work/qn") zn=$(step "$ZQDD" if="$src" of="$work/zn.e01" status=none)
    qf=$(step ewf fast "$work/qf") zf=$(step "$ZQDD" if="$src" of="$work/zf.e01?pack_level=1" status=none)
  else
    zn=$(step "$ZQDD" if="$src" of="$work/zn.e01" status=none) qn=$(step ewf none "$work/qn")
    zf=$(step "$ZQDD" if="$src" of="$work/zf.e01?pack_level=1" status=none) qf=$(step ewf fast "$work/qf")
  fi
  t_qn="$t_qn $qn" t_zn="$t_zn $zn" t_qf="$t_qf $qf" t_zf="$t_zf $zf"
  i=$((i + 1))
done
for f in zn zf; do
  ewfverify -q "$work/$f.E01" >/dev/null 2>&1 || { echo "$f.E01 fails ewfverify" >&2; exit 1; }
done

stats() {  # median and best of a list of milliseconds
  echo "$1" | tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1] }'
}
size() { du -cb "$work/$1".E* | tail -1 | cut -f1; }
echo "file: $MIB MiB, half random, half zeros and text; $ROUNDS rounds; $(nproc) processors"
printf '%-28s %14s %8s %14s\n' tool "ms med/best" ratio "size bytes"
set -- $(stats "$t_qn") $(stats "$t_zn")
printf '%-28s %14s %8s %14s\n' "ewfacquire (none)" "$1/$2" 1.00 "$(size qn)"
printf '%-28s %14s %8.2f %14s\n' "zqdd pack_level=0" "$3/$4" "$(echo "$3 $1" | awk '{ print $1 / $2 }')" "$(size zn)"
set -- $(stats "$t_qf") $(stats "$t_zf")
printf '%-28s %14s %8s %14s\n' "ewfacquire -c fast" "$1/$2" 1.00 "$(size qf)"
printf '%-28s %14s %8.2f %14s\n' "zqdd pack_level=1" "$3/$4" "$(echo "$3 $1" | awk '{ print $1 / $2 }')" "$(size zf)"
echo "(ratio: zqdd / ewfacquire of the median wall times)"
