#!/usr/bin/env bash
# Reliability run: the local sandbox of scripts/sandbox.sh (private system bus, polkit and
# systemd stand-ins, the server stand-in with its package repository, the real orvikd on a
# throwaway root), then a few hundred concurrent D-Bus calls of every kind at the daemon,
# well-formed, malformed and unauthorized, and a few thousand hostile requests at the desktop's
# login callback followed by one valid login. Prints a summary table and exits non-zero when
# anything crashed, lost an answer, answered unexpectedly, or a check failed. scripts/test.sh (CI)
# runs it against its plain build: its verdict does not hang on timing (the driver waits on events
# with deadlines, and counts an outcome that timing decides, such as a renewal overtaken by a later
# one, by what it is).
#
#   scripts/reliability.sh               build build/ and run against it
#   scripts/reliability.sh --sanitize    build build-sanitize/ (AddressSanitizer and UBSan)
#   options: --build-dir DIR  --no-build  --calls N (per D-Bus phase)  --requests N  --keep
#            --monitor (log every message on the bus, one line each, to logs/bus-monitor.log)
#
# Needs root: orvikd gets a mount namespace and bind mounts.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/root.sh
. "$root/scripts/lib/root.sh"
enter_root "$0" "$@"
log_prefix=reliability
# shellcheck source-path=SCRIPTDIR source=lib/sandbox-common.sh
. "$root/scripts/lib/sandbox-common.sh"

sanitize=false
build=true
keep=false
monitor=false
chosen_build_dir=""
# Calls per D-Bus phase and hostile requests at the login callback.
calls=300
requests=3000

logs=""
results=""
summary_printed=false
driver_pid=""
daemon_pid=""
packages_before=""

usage() {
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

parse_args() {
    while [ $# -gt 0 ]; do
        case $1 in
            --sanitize) sanitize=true ;;
            --no-build) build=false ;;
            --keep) keep=true ;;
            --monitor) monitor=true ;;
            --build-dir | --calls | --requests)
                [ $# -ge 2 ] || {
                    usage >&2
                    exit 2
                }
                case $1 in
                    --build-dir) chosen_build_dir=$2 ;;
                    --calls) calls=$2 ;;
                    --requests) requests=$2 ;;
                esac
                shift
                ;;
            -h | --help)
                usage
                exit 0
                ;;
            *)
                usage >&2
                exit 2
                ;;
        esac
        shift
    done
}

# Builds what the run needs: the daemon, the stand-ins, the sandbox's packages and the driver.
build_programs() {
    local options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    if $sanitize; then
        options+=("-DORVIK_SANITIZE=address,undefined" -DORVIK_BUILD_BENCH=OFF)
    fi
    say "building in $build_dir"
    cmake -S "$root" -B "$build_dir" -G Ninja "${options[@]}" >/dev/null
    cmake --build "$build_dir" --parallel "$(nproc)" --target orvikd orvik-standins \
        orvik-server-standin orvik-sandbox-packages orvik-reliability
}

# record_check NAME pass|FAIL DETAIL: a check of this script, next to the driver's.
record_check() {
    printf 'check\t%s\t%s\t%s\n' "$1" "$2" "${3:--}" >>"$results"
}

# check NAME DETAIL COMMAND...: records whether COMMAND... succeeds.
check() {
    local name=$1 detail=$2
    shift 2
    if "$@"; then
        record_check "$name" pass "$detail"
    else
        record_check "$name" FAIL "$detail"
    fi
}

# The files the daemon has put into the sandbox's /etc/wireguard.
wireguard_files() {
    find "$dir/root/etc/wireguard" -mindepth 1 -printf '%P\n' | sort | paste -sd ' ' -
}

no_wireguard_files() { [ -z "$(wireguard_files)" ]; }

packages_unchanged() { [ "$(installed_packages)" = "$packages_before" ]; }

# After the authorized phase: one configuration, as the server serves it, private to root.
wireguard_configured() {
    local config=$dir/root/etc/wireguard/vpn.conf
    [ "$(wireguard_files)" = vpn.conf ] || return 1
    [ "$(stat -c %a "$config")" = 600 ] || return 1
    grep -qx "# orvik sandbox configuration for $machine_id" "$config" || return 1
    grep -qx '\[Peer\]' "$config" || return 1
    if command -v curl >/dev/null; then
        [ "$(curl -fsS -H "Authorization: Bearer $token" \
            "http://127.0.0.1:$port/api/relay-vpn/device/$machine_id")" = "$(<"$config")" ] ||
            return 1
    fi
}

packages_upgraded() {
    local update name version
    for update in "${expected_updates[@]}"; do
        read -r name version <<<"$update"
        [ "$(installed_packages "$name")" = "$name $version" ] || return 1
    done
}

# The process behind the daemon's name.
daemon_process() {
    bus_call GetConnectionUnixProcessID "$bus_name" 2>/dev/null |
        sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}

daemon_unchanged() {
    [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null &&
        [ "$(daemon_process)" = "$daemon_pid" ]
}

services_running() {
    local pid
    for pid in "${service_pids[@]}"; do
        kill -0 "$pid" 2>/dev/null || return 1
    done
}

# The sanitizers' reports in the logs of every process of the run.
sanitizer_reports() {
    grep -h -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer' \
        "$logs"/*.log || true
}

# driver NAME ARGUMENTS...: runs the driver, its output going to its log; a driver that ends
# other than with 0 or 1 (a signal, a sanitizer's exit) is a failed check of its own.
driver() {
    local name=$1 status=0
    shift
    say "phase: $name"
    # Waited for in the background, so that a signal to this script takes effect at once.
    "$bin_driver" "$@" >>"$logs/driver.log" 2>&1 &
    driver_pid=$!
    wait "$driver_pid" || status=$?
    driver_pid=""
    if [ "$status" -gt 1 ]; then
        record_check "$name: the driver ran to its end" FAIL "exit status $status"
    fi
}

# dbus_phase NAME POLKIT KINDS: a D-Bus phase against the stand-ins' current log.
dbus_phase() {
    # Upgrades and listings take turns in the daemon: the deadline grows with the calls.
    driver "$1" dbus --phase "$1" --polkit "$2" --calls "$3" --count "$calls" \
        --deadline $((600 + calls)) \
        --server-url "http://127.0.0.1:$port" --token "$token" \
        --standins-log "$standins_log" --daemon-log "$logs/orvikd.log" --results "$results"
}

# Restarts the polkit and systemd stand-ins with options, logging to a file of their own.
restart_standins() {
    local name=$1
    shift
    stop_service standins
    standins_log=$logs/standins-$name.log
    start_platform_standins "$@" >"$standins_log"
}

print_summary() {
    local kind name sent served refused no_reply dropped lost crashed unexpected detail
    printf '\n%-28s %6s %7s %8s %9s %8s %5s %8s %11s\n' phase calls served refused \
        'no-reply' dropped lost crashed unexpected
    while IFS=$'\t' read -r kind name sent served refused no_reply dropped lost crashed \
        unexpected detail; do
        [ "$kind" = phase ] || continue
        printf '%-28s %6s %7s %8s %9s %8s %5s %8s %11s\n' "$name" "$sent" "$served" "$refused" \
            "$no_reply" "$dropped" "$lost" "$crashed" "$unexpected"
        printf '    refused: %s\n' "$detail"
    done <"$results"
    printf '\n%-84s %s\n' check verdict
    while IFS=$'\t' read -r kind name verdict detail; do
        [ "$kind" = check ] || continue
        printf '%-84s %s\n' "$name" "$verdict"
        if [ "$verdict" != pass ] && [ "$detail" != - ]; then
            printf '    %s\n' "$detail"
        fi
    done <"$results"
    grep '^  UNEXPECTED' "$logs/driver.log" | sed 's/^  /    /' || true
}

# Whether the run passed: nothing crashed, lost or unexpected, every check passed.
run_passed() {
    awk -F'\t' '
        $1 == "phase" && ($8 != 0 || $9 != 0 || $10 != 0) { bad = 1 }
        $1 == "check" && $3 != "pass" { bad = 1 }
        END { exit bad }' "$results"
}

# A run that ends early (a service gone, a stand-in that would not start) still shows what it
# has counted and what the sanitizers reported.
on_exit() {
    local status=$?
    set +e
    if [ -n "$driver_pid" ]; then
        kill -TERM "$driver_pid" 2>/dev/null
        wait "$driver_pid" 2>/dev/null
    fi
    if ! $summary_printed && [ -s "${results:-}" ]; then
        summary_printed=true
        print_summary || true
        sanitizer_reports >&2 || true
        say "stopped early; orvikd's last lines:"
        tail -n 20 "$logs/orvikd.log" >&2 || true
    fi
    if $keep && [ -n "$dir" ]; then
        say "kept $dir${ORVIK_IN_ROOT:+ (on the host: $orvik_root$dir)}"
        dir=""
    fi
    # cleanup exits with the status it finds in $?.
    (exit "$status")
    cleanup
}

main() {
    parse_args "$@"
    [ "$(id -u)" -eq 0 ] || fail "run me as root: orvikd needs a mount namespace of its own"
    if [ -n "$chosen_build_dir" ]; then
        use_build_dir "$(realpath -m "$chosen_build_dir")"
    elif $sanitize; then
        use_build_dir "$root/build-sanitize"
    else
        use_build_dir "$root/build"
    fi
    bin_driver=$build_dir/tests/reliability/orvik-reliability

    trap on_exit EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP

    if $build; then
        build_programs
    fi
    if $sanitize; then
        # Every instrumented program stops at its first report; the logs are searched for them.
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
        export UBSAN_OPTIONS=print_stacktrace=1
        export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
    fi

    # The build root's /tmp is a tmpfs of the run's own: what is kept goes to its /var/tmp.
    local scratch=${TMPDIR:-/tmp}
    if $keep && [ -z "${TMPDIR:-}" ]; then
        scratch=/var/tmp
    fi
    dir=$(mktemp -d "$scratch/orvik-reliability.XXXXXX")
    logs=$dir/logs
    results=$dir/results.tsv
    mkdir -p "$logs" "$dir/config"
    : >"$results"
    set -m

    prepare_packages >/dev/null
    start_bus >"$logs/dbus-daemon.log"
    if $monitor; then
        start_service monitor dbus-monitor --system --profile >"$logs/bus-monitor.log"
    fi
    standins_log=$logs/standins-allow.log
    start_platform_standins >"$standins_log"
    start_server_standin >"$logs/server.log"
    prepare_root
    start_orvikd >"$logs/orvikd.log"
    daemon_pid=$(daemon_process)
    packages_before=$(installed_packages)
    say "orvikd runs as process $daemon_pid; logs in $logs"

    dbus_phase "D-Bus malformed" allows malformed,raw
    check "no file in /etc/wireguard after the malformed calls" "files: $(wireguard_files)" \
        no_wireguard_files
    check "packages unchanged after the malformed calls" "" packages_unchanged

    restart_standins deny --deny
    dbus_phase "D-Bus unauthorized" denies well-formed
    check "no file in /etc/wireguard after the unauthorized calls" "files: $(wireguard_files)" \
        no_wireguard_files
    check "packages unchanged after the unauthorized calls" "" packages_unchanged

    restart_standins allow-again
    dbus_phase "D-Bus authorized, mixed" allows well-formed,malformed,raw
    check "/etc/wireguard holds only vpn.conf (0600) as the server serves it" \
        "files: $(wireguard_files)" wireguard_configured
    check "the packages were upgraded by the authorized calls" "$(installed_packages | paste -sd ',' -)" \
        packages_upgraded

    driver "login callback" login --base-url "http://127.0.0.1:$port" \
        --config-home "$dir/config" --count "$requests" --results "$results"

    check "orvikd is the same process and still owns $bus_name" "pid $daemon_pid" \
        daemon_unchanged
    check "every service of the sandbox still runs" "" services_running
    local reports
    reports=$(sanitizer_reports)
    check "no sanitizer report in any log" "$(printf '%s' "$reports" | head -3 | paste -sd ' ' -)" \
        test -z "$reports"

    summary_printed=true
    print_summary
    if run_passed; then
        say "passed"
        return 0
    fi
    say "FAILED; the logs: $logs (run with --keep to keep them)"
    if [ -n "$reports" ]; then
        printf '%s\n' "$reports" >&2
    fi
    return 1
}

main "$@"
