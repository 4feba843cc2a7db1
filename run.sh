#!/bin/sh
# Installs the Debian packages the build needs (only when missing), builds
# the release tree when needed and runs zqdd with the given words.
set -e
here=$(cd "$(dirname "$0")" && pwd)
sh "$here/scripts/deps.sh" build
# ZQ_INSTALL_ONLY=1: stop once the packages are in place.
[ "${ZQ_INSTALL_ONLY:-0}" = 1 ] && exit 0
# The build stays silent unless it fails, so that the command's own output
# is all that shows.
log="$here/build-rel.log"
ZQ_TREE=$here . "$here/scripts/ccache_env.sh"
if [ ! -f "$here/build-rel/build.ninja" ]; then
  cmake -S "$here" -B "$here/build-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF >"$log" 2>&1 ||
    { cat "$log" >&2; exit 1; }
fi
cmake --build "$here/build-rel" -j4 >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
exec "$here/build-rel/src/opt/zqdd/zqdd" "$@"
