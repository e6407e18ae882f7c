#!/usr/bin/env bash
# Fuzzes the JSON body readers and the WireGuard hook check with libFuzzer for a bounded time
# each (default 60 seconds), inside the build root:
#   ./scripts/fuzz.sh [seconds]
# Builds with clang, AddressSanitizer and UndefinedBehaviorSanitizer. Inputs that crash are left
# in build-fuzz/ as crash-* files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/root.sh
. "$root/scripts/lib/root.sh"
enter_root "$0" "$@"
seconds=${1:-60}

out="$root/build-fuzz"
mkdir -p "$out"
flags=(-std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -I"$root/shared/src")

# fuzz_target NAME SOURCE... : builds build-fuzz/NAME from the target and the sources it reads.
fuzz_target() {
    local name=$1
    shift
    clang++ "${flags[@]}" "$@" "$root/shared/src/core/error.cpp" -lfmt -o "$out/$name"
}

fuzz_target json_body_fuzz "$root/tests/fuzz/json_body_fuzz.cpp" \
    "$root/shared/src/api/records.cpp" "$root/shared/src/json/reader.cpp" \
    "$root/shared/src/core/utf8.cpp"
fuzz_target wireguard_key_fuzz "$root/tests/fuzz/wireguard_key_fuzz.cpp" \
    "$root/shared/src/wireguard/hook_check.cpp"

cd "$out"
mkdir -p corpus corpus-wireguard
cp -n "$root"/tests/fuzz/corpus/* corpus/ 2>/dev/null || true
./json_body_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=10 corpus
./wireguard_key_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 corpus-wireguard
