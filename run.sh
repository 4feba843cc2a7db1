#!/bin/sh
# Builds the release tree when needed and runs zqdd with the given words.
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/scripts/deps.sh"
zq_install_deps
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
