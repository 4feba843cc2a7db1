#!/bin/bash
# zqdd reading and writing a file served by a stand-in zqsd server over
# loopback, next to the raw TCP rate of the same bytes (socat on both
# sides), in the same run with the cases taking turns. Median wall time and
# MB/s of each case.
#
# Usage: bench/zqsd_vs_tcp.sh [repetitions]          (default 3)
# Environment:
#   ZQDD      the zqdd binary (default build-rel/src/opt/zqdd/zqdd)
#   ZQSD_FAST the C++ stand-in (default: tests/support/zqsd_fast/zqsd_fast_standin
#             of zqdd's build tree, built there first)
#   STANDIN   fast (default): the packer "none" cases run against ZQSD_FAST;
#             python: every case runs against tests/support/zqsd_standin.py
#   RAW       socat (default): socat sends and receives the raw TCP bytes;
#             python: a python sender (read) or receiver (write) on one side
#   BENCH_DIR where the files go (default /dev/shm)
#   SIZE_MIB  file size (default 1024)
#   BS        zqdd block size (default 2M)
#   CASES     the cases to run (default all; tcp_read and tcp_write always)
#
# Cases:
#   tcp_read    the file sent on a socket, written to /dev/null on the other side
#   zqp_read    zqdd if=zqp://... of=/dev/null, the session packer "none"
#   zqp_read_lz4  the same with the lz4 packer (the client unpacks)
#   zqp_to_zqz  zqp (lz4) to a new zqz image: pack transport, blocks passed on packed
#   tcp_write   the file sent on a socket, written to a file on the other side
#   zqp_write   zqdd if=file of=zqp://..., the packer "none"
#   zqp_write_lz4 the same with the lz4 packer (the client packs)
#   zqz_to_zqp  a zqz image to zqp (lz4): pack transport
#   zqp_open    zqdd copying nothing from zqp (count=0): start-up, connect,
#               login and the connect's round-trip probe (three pings 100 ms
#               apart); run whenever zqp_read or zqp_write is
# The lz4 and pack-transport cases always run against the python stand-in
# (the C++ one speaks the packer "none" only).
# Goal: zqp_read and zqp_write at least 0.8 x the raw TCP rate. The last
# column is the rate of the server alone (bytes over its CPU time), which
# must stay above the client's for the ratio to measure the client.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
REPS=${1:-3}
SIZE_MIB=${SIZE_MIB:-1024}
BS=${BS:-2M}
PY=/usr/bin/python3
ZQDD=${ZQDD:-$here/build-rel/src/opt/zqdd/zqdd}
[ -x "$ZQDD" ] || { echo "no zqdd binary at $ZQDD (cmake --build build-rel --target zqdd)" >&2; exit 1; }
command -v socat >/dev/null || { echo "socat missing (apt-get install socat)" >&2; exit 1; }

W=$(mktemp -d "${BENCH_DIR:-/dev/shm}/zqsd_bench.XXXXXX")
SRV_PID=""
cleanup() {
  exec 9>&- 2>/dev/null || true  # the stand-ins end when their input closes
  # shellcheck disable=SC2086  # one or two pids
  [ -n "$SRV_PID" ] && { wait $SRV_PID 2>/dev/null || true; }
  rm -rf "$W"
}
trap cleanup EXIT
mkdir "$W/root"
# Half random, half text: lz4 packs the text and not the random stretches.
$PY - "$W/root/in" "$SIZE_MIB" <<'EOF'
import os, random, sys
words = b"copy engine zqz the of and to in is for with read write data disk packed block".split()
r = random.Random(1)
text = b" ".join(r.choice(words) for _ in range(300000))[:1 << 20]
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(os.urandom(1 << 20) if i % 2 else text)
EOF
BYTES=$(stat -c %s "$W/root/in")

# The stand-ins serve until their standard input closes: a fifo held open.
mkfifo "$W/ctl"
$PY "$here/tests/support/zqsd_standin.py" --root "$W/root" --port 0 --protocol 2 --no-journal-data <"$W/ctl" >"$W/srv.out" 2>&1 &
PY_PID=$!
SRV_PID=$PY_PID
FAST_PID=""
if [ "${STANDIN:-fast}" = fast ]; then
  tree=${ZQDD%/src/opt/zqdd/zqdd}
  # Built every time (a no-op when it is up to date): a release tree
  # configured without tests leaves it out of its default build, and a
  # stand-in older than its sources would measure an old server.
  if [ -z "${ZQSD_FAST:-}" ]; then
    ZQSD_FAST=$tree/tests/support/zqsd_fast/zqsd_fast_standin
    cmake --build "$tree" --target zqsd_fast_standin >/dev/null ||
      { echo "cannot build the stand-in (cmake --build $tree --target zqsd_fast_standin)" >&2; exit 1; }
  fi
  [ -x "$ZQSD_FAST" ] || { echo "no stand-in at $ZQSD_FAST" >&2; exit 1; }
  "$ZQSD_FAST" --root "$W/root" --port 0 <"$W/ctl" >"$W/fast.out" 2>&1 &
  FAST_PID=$!
  SRV_PID="$PY_PID $FAST_PID"
fi
exec 9>"$W/ctl"
srv_port() {  # the stand-in's output file -> its port
  for _ in $(seq 100); do grep -q '^port ' "$1" 2>/dev/null && break; sleep 0.1; done
  local port; port=$(sed -n 's/^port //p' "$1")
  [ -n "$port" ] || { echo "stand-in did not start" >&2; cat "$1" >&2; exit 1; }
  echo "$port"
}
PY_URL="zqp://zq:secret@127.0.0.1:$(srv_port "$W/srv.out")"
FAST_URL=$PY_URL
if [ -n "$FAST_PID" ]; then FAST_URL="zqp://zq:secret@127.0.0.1:$(srv_port "$W/fast.out")"; else FAST_PID=$PY_PID; fi

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The raw TCP peers. socat on both sides moves each 2 MiB with one read and
# one write; RAW=python puts a python sender or receiver on the listening
# side instead.
raw_send() {  # file port: serves the file to the first client
  if [ "${RAW:-socat}" = python ]; then
    $PY - "$1" "$2" <<'EOF' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[2]))); s.listen(1); s.settimeout(60)
c, _ = s.accept()
with open(sys.argv[1], "rb") as f:
    while True:
        b = f.read(2 << 20)
        if not b: break
        c.sendall(b)
c.close()
EOF
  else
    socat -u -b 2097152 OPEN:"$1",rdonly TCP-LISTEN:"$2",bind=127.0.0.1,reuseaddr &
  fi
}
raw_recv() {  # file port: writes what the first client sends
  if [ "${RAW:-socat}" = python ]; then
    $PY - "$1" "$2" <<'EOF' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[2]))); s.listen(1); s.settimeout(60)
c, _ = s.accept()
with open(sys.argv[1], "wb") as f:
    while True:
        b = c.recv(2 << 20)
        if not b: break
        f.write(b)
EOF
  else
    socat -u -b 2097152 TCP-LISTEN:"$2",bind=127.0.0.1,reuseaddr CREATE:"$1" &
  fi
}
now() { date +%s.%N; }
# CPU seconds a stand-in has used so far (user + system): the rate of the
# server alone is the bytes it served over the CPU time it took for them.
TICK=$(getconf CLK_TCK)
srv_cpu() { awk -v t="$TICK" '{print ($14 + $15) / t}' "/proc/$1/stat"; }
run_case() {  # name -> seconds and the stand-in's CPU seconds on stdout
  local t0 t1 p c0 pid=$PY_PID URL=$PY_URL
  case $1 in zqp_read|zqp_write|zqp_open) pid=$FAST_PID URL=$FAST_URL ;; esac
  c0=$(srv_cpu "$pid")
  case $1 in
    tcp_read)
      p=$(free_port); raw_send "$W/root/in" "$p"; local rpid=$!
      # a probe connection would be taken for the client: ss tells when it listens
      for _ in $(seq 100); do ss -ltn "sport = :$p" | grep -q LISTEN && break; sleep 0.05; done
      t0=$(now); socat -u -b 2097152 TCP:127.0.0.1:"$p" - >/dev/null; t1=$(now); wait $rpid ;;
    tcp_write)
      rm -f "$W/root/out"
      p=$(free_port); raw_recv "$W/root/out" "$p"; local rpid=$!
      for _ in $(seq 100); do ss -ltn "sport = :$p" | grep -q LISTEN && break; sleep 0.05; done
      t0=$(now); socat -u -b 2097152 OPEN:"$W/root/in",rdonly TCP:127.0.0.1:"$p"; wait $rpid; t1=$(now) ;;
    zqp_read) t0=$(now); "$ZQDD" if="$URL/in?pack=none" of=/dev/null bs="$BS" status=none; t1=$(now) ;;
    zqp_open) t0=$(now); "$ZQDD" if="$URL/in?pack=none" of=/dev/null bs="$BS" count=0 status=none 2>/dev/null; t1=$(now) ;;
    zqp_read_lz4) t0=$(now); "$ZQDD" if="$URL/in?pack=lz4" of=/dev/null bs="$BS" status=none; t1=$(now) ;;
    zqp_to_zqz)
      rm -f "$W/out.zqz"
      t0=$(now); "$ZQDD" if="$URL/in?pack=lz4" of="$W/out.zqz" bs="$BS" status=none; t1=$(now) ;;
    zqp_write)
      rm -f "$W/root/out"
      t0=$(now); "$ZQDD" if="$W/root/in" of="$URL/out?pack=none" bs="$BS" status=none; t1=$(now) ;;
    zqp_write_lz4)
      rm -f "$W/root/out"
      t0=$(now); "$ZQDD" if="$W/root/in" of="$URL/out?pack=lz4" bs="$BS" status=none; t1=$(now) ;;
    zqz_to_zqp)
      rm -f "$W/root/out"
      t0=$(now); "$ZQDD" if="$W/in.zqz" of="$URL/out?pack=lz4" bs="$BS" status=none; t1=$(now) ;;
  esac
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$(srv_cpu "$pid") - $c0" | bc -l)"
}

# The zqz image for zqz_to_zqp, made once.
"$ZQDD" if="$W/root/in" of="$W/in.zqz" bs="$BS" status=none

CASES=${CASES:-tcp_read zqp_read zqp_read_lz4 zqp_to_zqz tcp_write zqp_write zqp_write_lz4 zqz_to_zqp}
case " $CASES " in *" tcp_read "*) ;; *) CASES="tcp_read $CASES" ;; esac
case " $CASES " in *" tcp_write "*) ;; *) CASES="$CASES tcp_write" ;; esac
case " $CASES " in *" zqp_open "*) ;; *" zqp_read "*|*" zqp_write "*) CASES="$CASES zqp_open" ;; esac
declare -A T S
for _ in $(seq "$REPS"); do
  for c in $CASES; do
    read -r t s <<<"$(run_case "$c")"
    T[$c]="${T[$c]:-} $t" S[$c]="${S[$c]:-} $s"
  done
done
cmp "$W/root/in" "$W/root/out" >/dev/null || { echo "last write differs from the input" >&2; exit 1; }

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
printf "%-14s %10s %10s %8s %12s %10s\n" case "median s" "MB/s" "x raw" "server MB/s" "x raw -open"
open_s=""
[ -n "${T[zqp_open]:-}" ] && open_s=$(echo "${T[zqp_open]}" | median)
for c in $CASES; do
  m=$(echo "${T[$c]}" | median)
  sc=$(echo "${S[$c]}" | median)
  raw=$(echo "${T[tcp_read]}" | median)
  case $c in *write*|zqz_to_zqp) raw=$(echo "${T[tcp_write]}" | median) ;; esac
  srv="-"
  case $c in zq*) srv=$(echo "$BYTES / 1048576 / ($sc + 0.0005)" | bc -l | xargs printf "%.1f") ;; esac
  if [ "$c" = zqp_open ]; then printf "%-14s %10.3f %10s %8s %12s %10s\n" "$c" "$m" - - - -; continue; fi
  net="-"
  case $c in zqp_read|zqp_write) [ -n "$open_s" ] && net=$(echo "$raw / ($m - $open_s)" | bc -l | xargs printf "%.2f") ;; esac
  printf "%-14s %10.3f %10.1f %8.2f %12s %10s\n" "$c" "$m" "$(echo "$BYTES / 1048576 / $m" | bc -l)" "$(echo "$raw / $m" | bc -l)" "$srv" "$net"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "server MB/s: the bytes over the stand-in's own CPU time (user + system) in that case"
echo "x raw -open: the raw time over the zqp time less zqp_open's (what the session's set-up costs, not the data)"
fast_name="the python stand-in"
[ "$FAST_URL" = "$PY_URL" ] || fast_name=$ZQSD_FAST
echo "servers: zqp_read, zqp_write: $fast_name; the other zq cases: the python stand-in; raw TCP: ${RAW:-socat} on the listening side"
