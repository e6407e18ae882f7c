#!/usr/bin/env bash
# Configures and builds orvik into a build directory, inside the build root:
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/root.sh
. "$root/scripts/lib/root.sh"
enter_root "$0" "$@"

# Paths under the checkout count relative to it in ccache's keys, so another clone of the same
# sources (CI's) finds the objects this one left.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true

build_dir=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
