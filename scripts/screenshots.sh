#!/usr/bin/env bash
# Renders every page of orvik-desktop in a real window under Xvfb, with sample data (the server
# stand-in with devices and two-factor codes, a stand-in of the daemon listing and installing a
# few updates), and writes one PNG per view:
#   scripts/screenshots.sh [--build-dir DIR] [OUTPUT_DIR]
# Defaults: build/ and docs/screenshots/. Installs the Debian packages it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/root.sh
. "$root/scripts/lib/root.sh"
enter_root "$0" "$@"

build_dir=$root/build
if [ "${1:-}" = "--build-dir" ]; then
    [ $# -ge 2 ] || {
        sed -n '2,6s/^# \{0,1\}//p' "$0" >&2
        exit 2
    }
    build_dir=$(realpath -m "$2")
    shift 2
fi
out=$(realpath -m "${1:-$root/docs/screenshots}")

"$root/scripts/build.sh" "$build_dir"
mkdir -p "$out"
# The X11 platform plugin, so the window is a real one; KDE's Qt Quick Controls style, as a Plasma
# user sees the program (the Breeze icons are set in the pictures' home by orvik-screenshots).
# shellcheck source-path=SCRIPTDIR source=lib/virtual-screen.sh
. "$root/scripts/lib/virtual-screen.sh"
on_virtual_screen 1600x1000 env QT_QPA_PLATFORM=xcb \
    QT_QUICK_CONTROLS_STYLE=org.kde.desktop \
    "$build_dir/tests/desktop/orvik-screenshots" "$out"
