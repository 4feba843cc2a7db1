#!/bin/sh
# Single-thread digest throughput of hash_bench against `openssl speed -evp`
# on 16 KiB messages: ours digests the first 16 KiB of its buffer over and
# over (ALGO_16k), as openssl does. Each pair runs back to back, ROUNDS times
# in alternation (default 5), and both sides count CPU time, so a busy machine
# skews the two alike. Prints the median and the best MB/s of each, the
# ratios (ours / openssl) of the medians and of the bests, the median of the
# ratios of each pair (the steadiest of the three on a busy machine), and the
# median of ours over the whole 1 GiB buffer streamed from memory. The rows of
# SHA-1 and SHA-256 marked (avx2) run with the SHA extensions switched off
# on both sides: ours through hash_bench's path 2, openssl's through
# OPENSSL_ia32cap (bit 29 of the second word: CPUID leaf 7's SHA bit).
# Pin the script to one core (taskset -c N) to keep both sides on the same.
# Usage: bench/hash_vs_openssl.sh [build-dir [rounds [algorithms]]], the
# last an extended regular expression such as 'sha512|sm3' (default: all).
# (configure the build with -DCMAKE_BUILD_TYPE=Release -DZQ_BENCH=ON).
set -eu
BUILD=${1:-build-bench}
ROUNDS=${2:-5}
ONLY=${3:-.*}
BENCH="$BUILD/bench/hash_bench"
[ -x "$BENCH" ] || { echo "no $BENCH: build with -DZQ_BENCH=ON" >&2; exit 1; }

ours() {  # bytes per CPU second of one benchmark
  "$BENCH" --benchmark_filter="^$1\$" --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 && $1 ~ /"/ { print $6 }'
}
openssl_rate() {  # bytes per CPU second of openssl's EVP digest; $2: OPENSSL_ia32cap or ""
  # shellcheck disable=SC2086
  env ${2:+OPENSSL_ia32cap=$2} openssl speed -seconds 2 -bytes 16384 -evp "$1" 2>/dev/null |
    awk -v a="$1" '$1 == a { sub(/k$/, "", $2); print $2 * 1000 }'
}
stats() {  # median and best of the numbers on stdin, in MB/s
  sort -g | awk '{ v[NR] = $1 } END { printf "%.0f %.0f", v[int((NR + 1) / 2)] / 1e6, v[NR] / 1e6 }'
}

printf '%-17s %15s %15s %13s %7s %9s\n' algorithm "ours med/best" "openssl med/best" "ratio med/best" "paired" "1 GiB med"
for row in md5:md5/0 sha1:sha1/0 sha1:sha1/2 sha1:sha1/1 sha256:sha256/0 sha256:sha256/2 sha256:sha256/1 sha512:sha512/0 sha512:sha512/2 sha512:sha512/1 \
  sm3:sm3/0 sm3:sm3/1; do
  algo=${row%%:*}
  bm=${row#*:}
  echo "$algo" | grep -Eqx "$ONLY" || continue
  o="" s="" g="" r="" cap=""
  case $row in sha1:*/2 | sha256:*/2) cap=":~0x20000000" ;; esac
  i=0
  while [ "$i" -lt "$ROUNDS" ]; do
    x=$(ours "${bm%/*}_16k/${bm#*/}")
    y=$(openssl_rate "$algo" "$cap")
    o="$o $x" s="$s $y" r="$r $(awk -v x="$x" -v y="$y" 'BEGIN { print x / y * 1e8 }')"
    g="$g $(ours "$bm")"
    i=$((i + 1))
  done
  name=$algo
  [ "${bm#*/}" = 1 ] && name="$algo(portable)"
  [ "${bm#*/}" = 2 ] && name="$algo(avx2)"
  # shellcheck disable=SC2086
  set -- $(printf '%s\n' $o | stats) $(printf '%s\n' $s | stats) $(printf '%s\n' $r | stats) $(printf '%s\n' $g | stats)
  awk -v n="$name" -v om="$1" -v ob="$2" -v sm="$3" -v sb="$4" -v pm="$5" -v gm="$7" \
    'BEGIN { printf "%-17s %7d/%-7d %7d/%-7d %6.2f/%-6.2f %7.2f %9d\n", n, om, ob, sm, sb, om / sm, ob / sb, pm / 100, gm }'
done
echo xxh3_128 | grep -Eqx "$ONLY" || exit 0
x=$(ours xxh3_128)
awk -v o="$x" 'BEGIN { printf "%-17s %15.0f\n", "xxh3_128", o / 1e6 }'
c=$(ours crc32)
awk -v o="$c" 'BEGIN { printf "%-17s %15.0f\n", "crc32", o / 1e6 }'
