#!/usr/bin/env bash
# Fuzzes the JSON body readers and the WireGuard hook check with libFuzzer for a bounded time (default 60 seconds):
#   ./scripts/fuzz.sh [seconds]
# Builds with clang 16 (installed here when missing), AddressSanitizer and UndefinedBehaviorSanitizer.
# Inputs that crash are left in build-fuzz/ as crash-* files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}

if ! command -v clang++-16 >/dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q clang-16 libclang-rt-16-dev libfmt-dev
fi

out="$root/build-fuzz"
mkdir -p "$out/corpus"
cp -n "$root"/tests/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
# libstdc++ 12 offers std::expected only when the compiler reports C++20 concepts in full; clang 16
# implements what it needs but still reports the older value.
clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/shared/src" \
    "$root/tests/fuzz/json_body_fuzz.cpp" \
    "$root/shared/src/api/records.cpp" "$root/shared/src/json/reader.cpp" \
    "$root/shared/src/core/error.cpp" "$root/shared/src/core/utf8.cpp" \
    -lfmt -o "$out/json_body_fuzz"

clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/shared/src" \
    "$root/tests/fuzz/wireguard_key_fuzz.cpp" \
    "$root/shared/src/wireguard/hook_check.cpp" "$root/shared/src/core/error.cpp" \
    -lfmt -o "$out/wireguard_key_fuzz"

cd "$out"
./json_body_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=10 corpus
mkdir -p corpus-wireguard
./wireguard_key_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 corpus-wireguard
