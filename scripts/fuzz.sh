#!/usr/bin/env bash
# Fuzzes the parsers of what comes from outside with libFuzzer, each for a bounded time (default
# 60 seconds), inside the build root:
#   ./scripts/fuzz.sh [seconds]
# The targets: the JSON body readers, the WireGuard hook check, the charset decoding of answer
# bodies, the INI reader (pacman.conf, orvikrc), the mirror list reader and the bus address check.
# Builds with clang, AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz/ (or
# $ORVIK_FUZZ_OUT). Each target keeps its corpus there (corpus-<target>, seeded from tests/fuzz)
# and its output in <target>.log; inputs that crash are left there as crash-* files. All targets
# run even when one fails; the summary at the end gives each target's executions and outcome, and
# the exit status is 1 when any target found a crash.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/root.sh
. "$root/scripts/lib/root.sh"
enter_root "$0" "$@"
seconds=${1:-60}

out=${ORVIK_FUZZ_OUT:-$root/build-fuzz}
mkdir -p "$out"
src=$root/shared/src
flags=(-std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -I"$src" -DASIO_NO_DEPRECATED -DASIO_DISABLE_STD_ALIGNED_ALLOC
    -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DSPDLOG_SHARED_LIB -DFMT_SHARED)

# fuzz_target NAME SOURCE... [-lLIB...]: builds $out/NAME from the target and what it reads.
fuzz_target() {
    local name=$1
    shift
    clang++ "${flags[@]}" "$@" "$src/core/error.cpp" -lfmt -o "$out/$name"
}

fuzz_target json_body_fuzz "$root/tests/fuzz/json_body_fuzz.cpp" \
    "$src/api/records.cpp" "$src/json/reader.cpp" "$src/core/utf8.cpp"
fuzz_target wireguard_key_fuzz "$root/tests/fuzz/wireguard_key_fuzz.cpp" \
    "$src/wireguard/hook_check.cpp"
fuzz_target charset_fuzz "$root/tests/fuzz/charset_fuzz.cpp" \
    "$src/http/charset.cpp" "$src/core/utf8.cpp"
fuzz_target ini_fuzz "$root/tests/fuzz/ini_fuzz.cpp" \
    "$src/ini/ini.cpp" "$src/core/file.cpp" "$src/core/utf8.cpp"
fuzz_target mirrorlist_fuzz "$root/tests/fuzz/mirrorlist_fuzz.cpp" \
    "$src/alpm/handle.cpp" "$src/alpm/callbacks.cpp" "$src/ini/ini.cpp" "$src/core/file.cpp" \
    "$src/core/utf8.cpp" "$src/log/log.cpp" -lalpm -lspdlog
fuzz_target bus_address_fuzz "$root/tests/fuzz/bus_address_fuzz.cpp" \
    "$src/dbus/bus/bus_address.cpp"

cd "$out"
failed=()
summary=()
# run NAME CORPUS SEEDS MAX_LEN [libFuzzer option...]
run() {
    local name=$1 corpus=$2 seeds=$3 max_len=$4
    shift 4
    mkdir -p "$corpus"
    cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
    local status=0
    "./$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -artifact_prefix="$out/$name-" "$@" "$corpus" 2>&1 | tee "$name.log" || status=$?
    local runs
    runs=$(grep -o 'Done [0-9]* runs' "$name.log" | tail -n1 | grep -o '[0-9]*' || true)
    if [ "$status" -ne 0 ]; then
        failed+=("$name")
        summary+=("$name: failed after ${runs:-?} runs, see $out/$name.log")
    else
        summary+=("$name: ${runs:-?} runs, no findings")
    fi
}

run json_body_fuzz corpus "$root/tests/fuzz/corpus" 65536
run wireguard_key_fuzz corpus-wireguard /nonexistent 4096
run charset_fuzz corpus-charset "$root/tests/fuzz/corpus-charset" 16384 \
    -dict="$root/tests/fuzz/charset.dict"
run ini_fuzz corpus-ini "$root/tests/fuzz/corpus-ini" 16384
run mirrorlist_fuzz corpus-mirrorlist "$root/tests/fuzz/corpus-mirrorlist" 16384
run bus_address_fuzz corpus-bus-address "$root/tests/fuzz/corpus-bus-address" 4096 \
    -dict="$root/tests/fuzz/bus_address.dict"

printf '%s\n' "${summary[@]}"
[ ${#failed[@]} -eq 0 ]
