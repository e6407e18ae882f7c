#!/usr/bin/env bash
# Builds orvik and runs the benchmarks: the desktop's inventory and JSON reading against common
# tools, orvik-desktop's start-up against a plain Qt Quick window, then the daemon's package calls
# against the pacman command.
#   scripts/bench.sh [PACKAGES [ROUNDS [RECORDS]]]
# Defaults: 300 packages, 5 rounds per side, 100000 progress records. Then InstallUpdates against
# pacman taking the same steps at 10, 200 and 800 packages (orvik-bench upgrade). Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/root.sh
. "$root/scripts/lib/root.sh"
enter_root "$0" "$@"
"$root/scripts/build.sh" "$root/build"
"$root/build/bench/orvik-bench-inventory"
# orvik-desktop's start-up under Xvfb, in KDE's style (orvik-bench-startup sets it).
# shellcheck source-path=SCRIPTDIR source=lib/virtual-screen.sh
. "$root/scripts/lib/virtual-screen.sh"
on_virtual_screen 1280x800 \
    "$root/build/bench/orvik-bench-startup" 10 "$root/build/desktop/orvik-desktop" \
    "$root/build/bench/orvik-bench-plain-window"
"$root/build/bench/orvik-bench" "$@"
exec "$root/build/bench/orvik-bench" upgrade
