# Debian packages the build, the tests and the benchmarks need. Sourced by
# test.sh and run.sh; installs only what is missing, so a second run is a
# fast no-op.
ZQ_DEPS="cmake ninja-build g++ pkg-config ccache libgtest-dev libgmock-dev libbenchmark-dev
python3 python3-pytest attr libxxhash-dev xxhash openssl python3-siphashc python3-xxhash
libdigest-murmurhash3-pureperl-perl crudini iproute2 liblz4-dev python3-lz4 python3-cryptography parted fdisk gdisk strace
libmbedtls-dev libcurl4-openssl-dev zlib1g-dev stunnel4 tinyproxy dante-server microsocks socat
nginx-light vsftpd openssh-server openssh-client tshark wireshark-common rsyslog
libewf-dev ewf-tools qemu-utils libvmdk-dev libvmdk-utils libvhdi-dev libqcow-dev libsmraw-dev
clang libclang-rt-14-dev"

zq_install_deps() {
  missing=""
  for p in $ZQ_DEPS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing" >&2
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >&2
}
