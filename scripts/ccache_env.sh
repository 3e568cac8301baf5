# The compiler cache settings of every build tree, sourced from the repository's root by
# scripts/build.sh and scripts/sanitize.sh: one cache for all clones and worktrees, keyed on
# paths relative to the checkout.
export CCACHE_BASEDIR="$PWD"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/zelkra-ccache}"
export CCACHE_NOHASHDIR=1
# Precompiled headers (cmake/ZelkraArea.cmake) are cacheable only with these.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
