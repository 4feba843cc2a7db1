#!/bin/sh
# Checks the set-up as a new user meets it on a freshly made Debian 12:
# debootstrap (minbase) from the package mirror into a temporary folder,
# /proc, /sys, /dev and /dev/pts bound in, the project copied in, then, in a
# chroot, ./run.sh -v without root (it must name what to install), as root
# ./run.sh -v and ./test.sh. Prints for each what it installed, how long it
# took, which services it left enabled or running, and the tests' result.
# Everything is unmounted and removed at the end, also when interrupted;
# the logs stay. Needs root, debootstrap and the package mirror.
#
# Its exit status is that of the first step that failed (0 when none did):
# debootstrap's, the user's ./run.sh -v when it did not fail naming the
# packages to install (1 when it ended 0), the root's ./run.sh -v, then
# ./test.sh. A failed step does not keep the later ones from running.
#
#   scripts/check_fresh_debian.sh [TREE] [-- CTEST_ARGS...]
#
# TREE: a commit, branch or tree of this repository (default HEAD), or a
# folder to copy as it stands (without its build trees).
# ZQ_FRESH_MIRROR: the mirror (default http://deb.debian.org/debian).
# ZQ_FRESH_LOGS: the folder for the logs (default a new one in /var/tmp).
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL are passed in.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
tree=HEAD
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  tree=$1
  shift
fi
[ "${1:-}" = -- ] && shift
mirror=${ZQ_FRESH_MIRROR:-http://deb.debian.org/debian}

if [ "$(id -u)" -ne 0 ]; then
  echo "check: needs root (debootstrap, mount, chroot)" >&2
  exit 2
fi
command -v debootstrap >/dev/null 2>&1 || { echo "check: needs debootstrap (apt-get install debootstrap)" >&2; exit 2; }

work=$(mktemp -d /var/tmp/zqdd-fresh.XXXXXX)
root=$work/root
logs=${ZQ_FRESH_LOGS:-$work.logs}
mkdir -p "$root" "$logs"
echo "check: root $root, logs $logs"

# The processes whose root is the chroot: only this run started them. One
# find for all of them (a readlink each takes seconds on a busy machine);
# the folder's name, from mktemp, holds no pattern characters.
in_root() {
  find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/root' -lname "$root" 2>/dev/null |
    sed -n 's#^/proc/\([0-9]*\)/root$#\1#p'
  return 0
}

# The mount points at or under the chroot, deepest first (for cleanup).
# shellcheck disable=SC2317
mounts_in_root() {
  awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

# Run by the EXIT trap.
# shellcheck disable=SC2317
cleanup() {
  set +e
  for pid in $(in_root); do kill "$pid" 2>/dev/null; done
  sleep 1
  for pid in $(in_root); do kill -9 "$pid" 2>/dev/null; done
  for m in $(mounts_in_root); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  if [ -n "$(mounts_in_root)" ]; then
    echo "check: still mounted, $work left in place:" >&2
    mounts_in_root >&2
    return
  fi
  # --one-file-system: never into a mount that came back meanwhile.
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The status of the first step that failed.
status=0
failed() {
  echo "check: step failed: $1 (exit status $2)"
  [ "$status" -ne 0 ] || status=$2
}

step() {
  printf '\n== %s\n' "$*"
}

# The installed packages, one a line.
packages() {
  chroot "$root" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort
}

# What starts at boot: systemd's wanted units and SysV start links, also
# those of the boot itself (rcS.d).
enabled() {
  (cd "$root/etc" && ls -d systemd/system/*.wants/* rc[2345S].d/S* 2>/dev/null) | sort || true
}

# $1: a name for the logs; the rest: the command, run in the chroot as a
# fresh login of root would, in the project's folder.
run_in() {
  name=$1
  shift
  packages >"$logs/$name.before"
  enabled >"$logs/$name.enabled-before"
  t0=$(date +%s)
  rc=0
  chroot "$root" env -i HOME=/root LOGNAME=root USER=root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} \
    ${CTEST_PARALLEL_LEVEL:+CTEST_PARALLEL_LEVEL=$CTEST_PARALLEL_LEVEL} \
    sh -c 'cd /root/zqdd && exec "$@"' sh "$@" </dev/null >"$logs/$name.log" 2>&1 || rc=$?
  t1=$(date +%s)
  packages >"$logs/$name.after"
  enabled >"$logs/$name.enabled-after"
  comm -13 "$logs/$name.before" "$logs/$name.after" >"$logs/$name.new"
  echo "exit status: $rc; $((t1 - t0)) s; packages installed: $(wc -l <"$logs/$name.new") ($(wc -l <"$logs/$name.after") in all)"
  started=$(comm -13 "$logs/$name.enabled-before" "$logs/$name.enabled-after" | tr '\n' ' ')
  echo "newly enabled at boot: ${started:-none}"
  left=$(in_root | tr '\n' ' ')
  echo "left running: ${left:-none}"
  [ -n "$left" ] && ps -o pid,args -p "$(echo "$left" | tr ' ' ',' | sed 's/,$//')" || true
  tail -n 5 "$logs/$name.log"
  [ "$rc" -eq 0 ] || failed "$*" "$rc"
  return 0
}

step "debootstrap --variant=minbase bookworm $mirror"
t0=$(date +%s)
rc=0
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$logs/debootstrap.log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  tail -n 20 "$logs/debootstrap.log" >&2
  failed debootstrap "$rc"
  exit "$status"
fi
echo "$(($(date +%s) - t0)) s; $(packages | wc -l) packages"

for d in proc sys dev dev/pts; do
  mount --bind "/$d" "$root/$d"
done

# The project as a user would have it: a copy without build trees.
copy_tree() {
  mkdir -p "$1"
  if [ -d "$tree" ]; then
    tar -C "$tree" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1" -xf -
  else
    git -C "$here" archive "$tree" | tar -C "$1" -xf -
  fi
}
copy_tree "$root/root/zqdd"
chroot "$root" useradd -m zqfresh
copy_tree "$root/home/zqfresh/zqdd"
chroot "$root" chown -R zqfresh: /home/zqfresh/zqdd

step "./run.sh -v as a user without root or sudo"
rc=0
chroot --userspec=zqfresh:zqfresh "$root" env -i HOME=/home/zqfresh PATH=/usr/local/bin:/usr/bin:/bin \
  sh -c 'cd /home/zqfresh/zqdd && ./run.sh -v' </dev/null >"$logs/run-user.log" 2>&1 || rc=$?
echo "exit status: $rc"
cat "$logs/run-user.log"
# Without root the packages cannot be installed: the step ends with a
# failure that names them.
if [ "$rc" -eq 0 ] || ! grep -q '^set-up: these Debian 12 packages are missing:' "$logs/run-user.log"; then
  failed "./run.sh -v as a user (it must fail naming the packages to install)" "$([ "$rc" -ne 0 ] && echo "$rc" || echo 1)"
fi

step "./run.sh -v"
run_in run ./run.sh -v
step "./test.sh $*"
run_in test ./test.sh "$@"
grep -E '^[0-9]+% tests passed|^The following tests|^[[:space:]]+[0-9]+ - ' "$logs/test.log" || true
echo "check: logs in $logs"
if [ "$status" -eq 0 ]; then echo "check: every step passed"; else echo "check: exit status $status"; fi
exit "$status"
