# Sourced by test.sh and run.sh: compile through ccache when it is installed,
# so that a second build (another clone, a wiped build tree) reuses the
# objects. Paths are taken relative to the tree so that clones share hits.
# ZQ_TREE: the source tree (default: the current directory). Settings
# already in the environment win.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-${ZQ_TREE:-$(pwd)}}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
