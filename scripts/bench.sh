#!/usr/bin/env bash
# Builds orvik and runs the benchmarks: the desktop's inventory and JSON reading against common
# tools, then the daemon's package calls against the pacman command.
#   scripts/bench.sh [PACKAGES [ROUNDS [RECORDS]]]
# Defaults: 300 packages, 5 rounds per side, 100000 progress records. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build"
"$root/build/bench/orvik-bench-inventory"
exec "$root/build/bench/orvik-bench" "$@"
