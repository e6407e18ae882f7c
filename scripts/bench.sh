#!/usr/bin/env bash
# Builds orvik and runs the benchmarks: the desktop's inventory and JSON reading against common
# tools, orvik-desktop's start-up against a minimal Kirigami window and a plain Qt Quick window,
# what its pages cost at rest against a plain Qt Quick window, then the daemon's package calls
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
# orvik-desktop's start-up and its pages at rest under Xvfb (X11, software OpenGL), in KDE's
# style (orvik-bench-startup sets it for its programs).
# shellcheck source-path=SCRIPTDIR source=lib/virtual-screen.sh
. "$root/scripts/lib/virtual-screen.sh"
on_virtual_screen 1280x800 env QT_QPA_PLATFORM=xcb \
    "$root/build/bench/orvik-bench-startup" 9 "$root/build/desktop/orvik-desktop" \
    "$root/build/bench/orvik-bench-kirigami-window" "$root/build/bench/orvik-bench-plain-window"
on_virtual_screen 1600x1000 env QT_QPA_PLATFORM=xcb QT_QUICK_CONTROLS_STYLE=org.kde.desktop \
    "$root/build/bench/orvik-bench-idle" "$root/build/bench/orvik-bench-plain-window"
"$root/build/bench/orvik-bench" "$@"
exec "$root/build/bench/orvik-bench" upgrade
