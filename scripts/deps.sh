#!/bin/sh
# Installs the Debian 12 packages that zqdd needs, only those missing, so
# that a second run is a fast no-op. Installing needs root or sudo.
#
#   scripts/deps.sh build   what building and running zqdd needs (run.sh)
#   scripts/deps.sh test    that, and what the tests and benchmarks add
#                           (test.sh, scripts/tsan_test.sh)
set -eu

# The compiler, the build tools and the libraries CMake finds and links;
# python3 and binutils (objdump, nm: with g++) write the lazy-load shims;
# the system's CA bundle for https. Recommends are not installed, so what
# is needed is named here.
ZQ_DEPS_BUILD="g++ cmake ninja-build pkg-config python3
libxxhash-dev liblz4-dev zlib1g-dev libmbedtls-dev libcurl4-openssl-dev
libewf-dev libvmdk-dev libvhdi-dev libqcow-dev libsmraw-dev libbfio-dev
ca-certificates"

# GoogleTest and pytest; the tools and libraries results are checked
# against; the servers and proxies the tests start on 127.0.0.1; clang for
# libFuzzer; the benchmarks' library; ccache for the repeated builds.
ZQ_DEPS_TEST="ccache libgtest-dev libgmock-dev libbenchmark-dev python3-pytest
attr xxhash xxd openssl python3-siphashc python3-xxhash python3-lz4 python3-cryptography
libdigest-murmurhash3-pureperl-perl crudini iproute2 parted fdisk gdisk strace
ewf-tools qemu-utils libvmdk-utils tshark wireshark-common
stunnel4 tinyproxy dante-server microsocks socat nginx-light vsftpd
openssh-server openssh-client rsyslog
clang libclang-rt-14-dev"

# The packages that hold the services of the servers above (nginx-light's
# is in nginx-common): when a run installs one, it is left disabled at boot.
# Other packages' services (procps' sysctl settings at boot) are no servers.
ZQ_SERVER_PACKAGES="openssh-server nginx-common vsftpd rsyslog tinyproxy dante-server stunnel4 microsocks"

# How long to wait for another installer (apt, dpkg, or another run of this
# script) to finish before giving up: a first install of everything above
# takes minutes.
ZQ_LOCK_SECONDS=1200
# The locks apt and dpkg hold while they work (other places for tests).
ZQ_APT_LOCKS=${ZQ_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}

# The names of the given packages that are not installed.
zq_missing() {
  have=$(dpkg-query -W -f='${Status} ${Package}\n' "$@" 2>/dev/null | sed -n 's/^install ok installed //p') || true
  for p in "$@"; do
    case " $(echo $have) " in
      *" $p "*) ;;
      *) printf ' %s' "$p" ;;
    esac
  done
}

# Every installed package, one a line.
zq_installed() {
  dpkg-query -W -f='${Status} ${Package}\n' 2>/dev/null | sed -n 's/^install ok installed //p' || true
}

# The first of ZQ_APT_LOCKS that some process holds. apt and dpkg take
# fcntl locks, which flock cannot see; /proc/locks lists both kinds.
zq_held_lock() {
  [ -r /proc/locks ] || return 1
  for f in $ZQ_APT_LOCKS; do
    [ -e "$f" ] || continue
    # shellcheck disable=SC2046
    set -- $(stat -L -c '%d %i' "$f")
    # The device as major:minor in hex, as /proc/locks shows it.
    key=$(printf '%02x:%02x:%s' $((($1 >> 8) & 0xfff)) $((($1 & 0xff) | (($1 >> 12) & 0xfff00))) "$2")
    if grep -q " $key " /proc/locks; then
      echo "$f"
      return 0
    fi
  done
  return 1
}

# Waits until apt and dpkg are idle, up to ZQ_LOCK_SECONDS in all the calls
# of a run; says once what it waits for.
waited=0
zq_wait_apt() {
  while held=$(zq_held_lock); do
    if [ "$waited" -ge "$ZQ_LOCK_SECONDS" ]; then
      echo "set-up: $held is still held after ${ZQ_LOCK_SECONDS}s; giving up" >&2
      exit 1
    fi
    [ "$waited" = 0 ] && echo "set-up: waiting up to $((ZQ_LOCK_SECONDS / 60)) minutes for another apt or dpkg run to end ($held is held)" >&2
    sleep 1
    waited=$((waited + 1))
  done
}

# Leaves each service unit and init script of the given packages that are
# servers disabled at boot, so that what the set-up installed for the tests
# opens no port at the next boot. Works without a running init (a chroot).
zq_disable_services() {
  for p in "$@"; do
    case " $ZQ_SERVER_PACKAGES " in
      *" $p "*) dpkg-query -L "$p" 2>/dev/null || true ;;
    esac
  done | sed -n -e 's#^/\(usr/\)\{0,1\}lib/systemd/system/\([^/@]*\.\(service\|socket\|target\)\)$#unit \2#p' \
    -e 's#^/etc/init\.d/\([^/]*\)$#init \1#p' | sort -u | while read -r kind name; do
    if [ "$kind" = unit ]; then
      if command -v systemctl >/dev/null 2>&1; then
        systemctl disable --quiet "$name" >&2 || true
      elif command -v deb-systemd-helper >/dev/null 2>&1; then
        deb-systemd-helper disable "$name" >&2 || true
      fi
    elif command -v update-rc.d >/dev/null 2>&1; then
      update-rc.d "$name" disable >/dev/null 2>&1 || true
    fi
    echo "set-up: $name left disabled at boot" >&2
  done
}

# As root. $1: the policy-rc.d path, $2: 1 to keep services from starting
# while installing (the tests' servers); the rest: the packages.
zq_root_install() {
  policy=$1 quiet=$2
  shift 2
  # Runs of this script wait for each other here, so that one never puts
  # back the policy file of another that is still installing; the next one
  # then finds nothing missing.
  exec 9<"$(dirname "$policy")"
  flock -w "$ZQ_LOCK_SECONDS" 9 || { echo "set-up: another installation did not end within ${ZQ_LOCK_SECONDS}s" >&2; exit 1; }
  missing=$(zq_missing "$@")
  [ -z "$missing" ] && return 0
  echo "installing:$missing" >&2
  if [ "$quiet" = 1 ]; then
    # Debian's way to keep maintainer scripts from starting services
    # (invoke-rc.d asks policy-rc.d; 101: action forbidden). The machine's
    # own file is put back afterwards, also after an interrupted run: a
    # saved copy left by a killed run is the original.
    saved="$policy.zqdd-saved"
    if [ ! -e "$saved" ] && { [ -e "$policy" ] || [ -L "$policy" ]; }; then
      mv -f "$policy" "$saved"
    fi
    trap 'rm -f "$policy"; if [ -e "$saved" ] || [ -L "$saved" ]; then mv -f "$saved" "$policy"; fi' EXIT
    trap 'exit 130' INT TERM HUP
    printf '#!/bin/sh\n# zqdd scripts/deps.sh: no service starts while it installs.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
  fi
  before=" $(zq_installed | tr '\n' ' ') "
  zq_wait_apt
  # apt-get update does not wait for its lists' lock: one taken between the
  # look and the call is waited for again.
  tries=0
  until apt-get -o DPkg::Lock::Timeout="$ZQ_LOCK_SECONDS" update -qq >&2; do
    tries=$((tries + 1))
    { [ "$tries" -lt 3 ] && zq_held_lock >/dev/null; } || exit 1
    zq_wait_apt
  done
  zq_wait_apt
  # Recommends stay out: what the build and the tests need is named above.
  rc=0
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$ZQ_LOCK_SECONDS" install -y -qq --no-install-recommends $missing >&2 ||
    rc=$?
  # Only what this run brought in, also after a failed install: a service
  # that was already there is left as it was.
  added=
  for p in $(zq_installed); do
    case "$before" in
      *" $p "*) ;;
      *) added="$added $p" ;;
    esac
  done
  # shellcheck disable=SC2086
  zq_disable_services $added
  return "$rc"
}

case "${1:-}" in
  build) pkgs=$ZQ_DEPS_BUILD quiet=0 ;;
  test) pkgs="$ZQ_DEPS_BUILD $ZQ_DEPS_TEST" quiet=1 ;;
  --root)
    shift
    zq_root_install "$@"
    exit 0
    ;;
  *)
    echo "usage: $0 build|test" >&2
    exit 2
    ;;
esac

# shellcheck disable=SC2086
missing=$(zq_missing $pkgs)
[ -z "$missing" ] && exit 0
# ZQ_POLICY_RC_D: where the policy file goes (another place for tests).
policy=${ZQ_POLICY_RC_D:-/usr/sbin/policy-rc.d}
if [ "$(id -u)" -eq 0 ]; then
  # shellcheck disable=SC2086
  exec sh "$0" --root "$policy" "$quiet" $missing
elif command -v sudo >/dev/null 2>&1; then
  # shellcheck disable=SC2086
  exec sudo sh "$0" --root "$policy" "$quiet" $missing
fi
echo "set-up: these Debian 12 packages are missing:$missing" >&2
echo "set-up: installing them needs root or sudo; run this as root or install them first" >&2
exit 1
