#!/bin/sh
# AES-256-XTS throughput of crypt_bench (one core, and the pool by worker
# count) next to `openssl speed -evp aes-256-xts` (16 KiB blocks, one core),
# measured in the same run, with the ratio ours / openssl per core.
# Usage: bench/crypt_vs_openssl.sh [build-dir]
# (configure the build with -DCMAKE_BUILD_TYPE=Release -DZQ_BENCH=ON).
set -eu
BUILD=${1:-build-bench}
BENCH="$BUILD/bench/crypt_bench"
[ -x "$BENCH" ] || { echo "no $BENCH: build with -DZQ_BENCH=ON" >&2; exit 1; }

ours() {  # name and bytes per second of each benchmark
  "$BENCH" --benchmark_min_time=2 --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 && $1 ~ /"/ { gsub(/"/, "", $1); print $1, $6 }'
}
s=$(openssl speed -elapsed -seconds 3 -bytes 16384 -evp aes-256-xts 2>/dev/null |
  awk '$1 == "AES-256-XTS" { sub(/k$/, "", $2); print $2 * 1000 }')
o=$(ours)
s2=$(openssl speed -elapsed -seconds 3 -bytes 16384 -evp aes-256-xts 2>/dev/null |
  awk '$1 == "AES-256-XTS" { sub(/k$/, "", $2); print $2 * 1000 }')
printf 'openssl aes-256-xts, one core: %.0f MB/s before, %.0f MB/s after\n' \
  "$(echo "$s" | awk '{ print $1 / 1e6 }')" "$(echo "$s2" | awk '{ print $1 / 1e6 }')"
printf '%-28s %10s %12s\n' benchmark "MB/s" "per core/ossl"
echo "$o" | awk -v s="$s" -v s2="$s2" '{
  n = 1
  if ($1 ~ /^xts_pool\//) { split($1, a, "/"); n = a[2] }
  ossl = (s + s2) / 2
  printf "%-28s %10.0f %12.2f\n", $1, $2 / 1e6, $2 / n / ossl
}'
