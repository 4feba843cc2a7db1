#!/bin/bash
# zqdd reading a file from nginx over HTTP next to curl fetching the same URL
# from the same nginx, in the same run, the two taking turns: median wall
# time and rate of each. zqdd reads by byte ranges (one request per block
# on one kept-alive connection); curl fetches the whole file in one request.
#
# Usage: bench/url_vs_curl.sh [repetitions]       (default 5)
# Environment:
#   ZQDD      the zqdd binary (default build-rel/src/opt/zqdd/zqdd, built by
#             ./run.sh when missing)
#   SIZE_MIB  file size (default 1024)
#   BS        zqdd's block size (default 4M)
#
# Goal: zqdd's rate at least 0.8 x curl's.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
REPS=${1:-5}
SIZE_MIB=${SIZE_MIB:-1024}
BS=${BS:-4M}

if [ -z "${ZQDD:-}" ]; then
  ZQDD=$here/build-rel/src/opt/zqdd/zqdd
  "$here/run.sh" -v >/dev/null 2>&1 || true  # builds the release tree
fi
[ -x "$ZQDD" ] || { echo "no zqdd binary at $ZQDD" >&2; exit 1; }

W=$(mktemp -d "${BENCH_DIR:-/dev/shm}/zqdd_url.XXXXXX")
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/www" "$W/tmp"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$W/www/1GiB"
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$W/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $W/nginx.pid; error_log $W/error.log;
events { worker_connections 64; }
http {
  access_log off; sendfile on; keepalive_requests 100000;
  client_body_temp_path $W/tmp; proxy_temp_path $W/tmp; fastcgi_temp_path $W/tmp;
  uwsgi_temp_path $W/tmp; scgi_temp_path $W/tmp;
  server { listen 127.0.0.1:$PORT; root $W/www; }
}
CONF
nginx -p "$W" -e "$W/error.log" -c "$W/nginx.conf" &
PID=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/1GiB" -r 0-0 && break
  sleep 0.1
done
URL=http://127.0.0.1:$PORT/1GiB

secs() {  # command... -> wall seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

: >"$W/z" && : >"$W/c"
for _ in $(seq 1 "$REPS"); do
  secs "$ZQDD" if="$URL" of=/dev/null bs="$BS" >>"$W/z"
  secs curl -s -o /dev/null "$URL" >>"$W/c"
done
z=$(median <"$W/z") c=$(median <"$W/c")
printf '| case | zqdd s | zqdd MiB/s | curl s | curl MiB/s | zqdd/curl rate |\n|---|---|---|---|---|---|\n'
printf '| http bs=%s %d MiB | %.3f | %.0f | %.3f | %.0f | %.2f |\n' "$BS" "$SIZE_MIB" "$z" \
  "$(echo "$SIZE_MIB / $z" | bc -l)" "$c" "$(echo "$SIZE_MIB / $c" | bc -l)" "$(echo "$c / $z" | bc -l)"
