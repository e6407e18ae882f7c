#!/usr/bin/env bash
# Builds orvik twice (plain, and with AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# the whole test suite against both builds, and the reliability run (scripts/reliability.sh)
# against the plain one, inside the build root (made first when missing). Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/root.sh
. "$root/scripts/lib/root.sh"
enter_root "$0" "$@"

jobs=$(nproc)
status=0

# The root follows Debian testing, so a root made on another day can carry other versions: name
# the ones a failure is most likely traced to.
echo "Versions in the build root:"
dpkg-query -W -f='${db:Status-Abbrev}${Package} ${Version}\n' pacman-package-manager 'libalpm[0-9]*' \
    'libsdbus-c++[0-9]*' 'libqt6core6*' qml6-module-org-kde-kirigami qml6-module-org-kde-config \
    'libcpp-httplib[0-9]*' libcurl4t64 'g++-[0-9]*' 2>/dev/null | sed -n 's/^ii *//p' |
    grep -v -- '-linux-gnu ' | sed 's/^/  /'

"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --parallel "$jobs" --output-on-failure || status=1
# The full build holds the sandbox's programs and the reliability driver.
"$root/scripts/reliability.sh" --no-build --build-dir "$root/build" || status=1

# The sanitizers find the same faults at -O1, in far less build time.
"$root/scripts/build.sh" "$root/build-sanitize" -DORVIK_SANITIZE=address,undefined \
    -DORVIK_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
    ctest --test-dir "$root/build-sanitize" --parallel "$jobs" --output-on-failure || status=1

exit $status
