#!/bin/sh
# diff and sync of two 1 GiB files in the page cache, beside cmp and rsync.
#
#   bench/diff_vs_cmp.sh BUILD_DIR [rounds [size_mib]]
#
# BUILD_DIR holds an optimised build (src/opt/zqdd/zqdd). Each round times,
# back to back on the same files: cmp, zqdd diff_mode=bin and zqdd
# diff_mode=byte on two identical files (the piece hashes run on all
# cores); then, on a copy with 1 % of its 64 KiB pieces changed, zqdd
# sync_mode=1 and rsync --inplace --no-whole-file, each from a fresh copy.
# Prints the median wall time of each and the ratios to cmp, the largest
# peak RSS of each over the rounds (/usr/bin/time), the bytes each sync
# wrote (zqdd's "Sync" figure, rsync's literal data), the core count and
# the load average before and after.
set -eu

build=${1:?usage: $0 BUILD_DIR [rounds [size_mib]]}
rounds=${2:-5}
mib=${3:-1024}
zqdd=$build/src/opt/zqdd/zqdd
[ -x "$zqdd" ] || { echo "no zqdd in $build" >&2; exit 1; }
command -v rsync >/dev/null || {
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y -qq rsync >&2
}

dir=$(mktemp -d "${TMPDIR:-/tmp}/diffbench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
a=$dir/a
b=$dir/b
head -c $((mib * 1048576)) /dev/urandom >"$a"
cp "$a" "$b"
# 1 % of the pieces get one changed byte each.
/usr/bin/python3 - "$a" "$dir/changed" <<'EOF'
import random, shutil, sys
src, dst = sys.argv[1], sys.argv[2]
shutil.copyfile(src, dst)
size = __import__("os").path.getsize(dst)
pieces = size // 65536
rnd = random.Random(42)
with open(dst, "r+b") as f:
    for p in rnd.sample(range(pieces), max(1, pieces // 100)):
        off = p * 65536 + rnd.randrange(65536)
        f.seek(off)
        b = f.read(1)
        f.seek(off)
        f.write(bytes([b[0] ^ 0xFF]))
EOF
cat "$a" "$b" "$dir/changed" >/dev/null

# Peak RSS in KiB of each run goes to $dir/m.<key>, one line per run.
peak() {  # key command...
  k=$1
  shift
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M -a -o "$dir/m.$k" "$@"
  else
    "$@"
  fi
}
maxrss() { if [ -s "$dir/m.$1" ]; then sort -n "$dir/m.$1" | tail -1; else echo "?"; fi; }
load0=$(cut -d' ' -f1-3 /proc/loadavg)

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

: >"$dir/t.cmp"; : >"$dir/t.bin"; : >"$dir/t.hash"; : >"$dir/t.sync"; : >"$dir/t.rsync"
i=0
while [ $i -lt "$rounds" ]; do
  t0=$(now); peak cmp cmp "$a" "$b"; t1=$(now)
  elapsed "$t0" "$t1" >>"$dir/t.cmp"
  t0=$(now); peak bin "$zqdd" if="$a" of="$b" diff_mode=bin status=noxfer >/dev/null 2>&1; t1=$(now)
  elapsed "$t0" "$t1" >>"$dir/t.bin"
  t0=$(now); peak hash "$zqdd" if="$a" of="$b" diff_mode=byte status=noxfer >/dev/null 2>&1; t1=$(now)
  elapsed "$t0" "$t1" >>"$dir/t.hash"

  cp "$dir/changed" "$dir/out"; cat "$dir/out" >/dev/null
  t0=$(now); peak sync "$zqdd" if="$a" of="$dir/out" sync_mode=1 status=noxfer 2>"$dir/sync.err"; t1=$(now)
  elapsed "$t0" "$t1" >>"$dir/t.sync"
  cmp "$a" "$dir/out"
  cp "$dir/changed" "$dir/out"; cat "$dir/out" >/dev/null
  t0=$(now); peak rsync rsync --inplace --no-whole-file --stats "$a" "$dir/out" >"$dir/rsync.out"; t1=$(now)
  elapsed "$t0" "$t1" >>"$dir/t.rsync"
  cmp "$a" "$dir/out"
  i=$((i + 1))
done

cmp_s=$(median <"$dir/t.cmp")
printf 'size %s MiB, %s rounds, median wall seconds, largest peak RSS\n' "$mib" "$rounds"
printf '%-32s %8.3f  %8s KiB\n' "cmp" "$cmp_s" "$(maxrss cmp)"
for k in bin hash; do
  s=$(median <"$dir/t.$k")
  printf '%-32s %8.3f  %8s KiB  (%.2f x cmp)\n' "zqdd diff_mode=$( [ $k = bin ] && echo bin || echo byte)" \
    "$s" "$(maxrss $k)" "$(echo "$s / $cmp_s" | bc -l)"
done
printf '%-32s %8.3f  %8s KiB  wrote %s bytes\n' "zqdd sync_mode=1 (1% changed)" "$(median <"$dir/t.sync")" \
  "$(maxrss sync)" "$(sed -n 's/^Check .* Sync \([0-9]*\) .*/\1/p' "$dir/sync.err")"
printf '%-32s %8.3f  %8s KiB  wrote %s bytes (literal data)\n' "rsync --inplace --no-whole-file" \
  "$(median <"$dir/t.rsync")" "$(maxrss rsync)" \
  "$(sed -n 's/^Literal data: \([0-9,]*\) bytes/\1/p' "$dir/rsync.out" | tr -d ,)"
printf '%s of %s cores, load average before %s, after %s\n' "$(nproc)" "$(nproc --all)" "$load0" "$(cut -d' ' -f1-3 /proc/loadavg)"
