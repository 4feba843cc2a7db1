#!/bin/sh
# Single-thread digest throughput of hash_bench (1 GiB buffer) against
# `openssl speed -evp` (16 KiB blocks), each pair measured back to back, and
# their ratio. Usage: bench/hash_vs_openssl.sh [build-dir]
# (configure the build with -DCMAKE_BUILD_TYPE=Release -DZQ_BENCH=ON).
set -eu
BUILD=${1:-build-bench}
BENCH="$BUILD/bench/hash_bench"
[ -x "$BENCH" ] || { echo "no $BENCH: build with -DZQ_BENCH=ON" >&2; exit 1; }

ours() {  # bytes per second of one benchmark
  "$BENCH" --benchmark_filter="^$1\$" --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 && $1 ~ /"/ { print $6 }'
}
openssl_rate() {  # bytes per second of openssl's EVP digest
  openssl speed -elapsed -seconds 3 -bytes 16384 -evp "$1" 2>/dev/null |
    awk -v a="$1" '$1 == a { sub(/k$/, "", $2); print $2 * 1000 }'
}

printf '%-16s %12s %12s %7s\n' algorithm "ours MB/s" "openssl MB/s" ratio
for row in md5:md5/0 sha1:sha1/0 sha1:sha1/1 sha256:sha256/0 sha256:sha256/1 sha512:sha512/0 sm3:sm3/0; do
  algo=${row%%:*}
  bm=${row#*:}
  o=$(ours "$bm")
  s=$(openssl_rate "$algo")
  name=$algo
  [ "${bm#*/}" = 1 ] && name="$algo(portable)"
  awk -v n="$name" -v o="$o" -v s="$s" 'BEGIN { printf "%-16s %12.0f %12.0f %7.2f\n", n, o / 1e6, s / 1e6, o / s }'
done
x=$(ours xxh3_128)
awk -v o="$x" 'BEGIN { printf "%-16s %12.0f %12s %7s\n", "xxh3_128", o / 1e6, "-", "-" }'
c=$(ours crc32)
awk -v o="$c" 'BEGIN { printf "%-16s %12.0f %12s %7s\n", "crc32", o / 1e6, "-", "-" }'
