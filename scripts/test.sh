#!/usr/bin/env bash
# Installs what is needed, builds orvik twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite against both builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

jobs=$(nproc)
status=0

"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --parallel "$jobs" --output-on-failure || status=1

"$root/scripts/build.sh" "$root/build-sanitize" -DORVIK_SANITIZE=address,undefined \
    -DORVIK_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
    ctest --test-dir "$root/build-sanitize" --parallel "$jobs" --output-on-failure || status=1

exit $status
