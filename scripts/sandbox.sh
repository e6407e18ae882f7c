#!/usr/bin/env bash
# Sets up and runs orvik in a local sandbox: a private system bus with stand-ins for polkit and
# systemd, a stand-in of the members' server that also serves a small package repository, and the
# real orvikd, whose fixed paths (/etc/wireguard, the machine-id files, /etc/pacman.conf,
# /var/lib/pacman, /opt/orvik-sandbox) are bind-mounted onto a scratch directory inside a mount
# namespace of its own. The real system is left alone.
#
#   scripts/sandbox.sh           run until Ctrl-C, printing how to call the daemon
#   scripts/sandbox.sh --check   update WireGuard and packages through the daemon, verify, stop
#
# Needs root: orvikd gets a mount namespace and bind mounts.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build
bin_orvikd=$build_dir/daemon/orvikd
bin_standins=$build_dir/tests/support/orvik-standins
bin_server=$build_dir/tests/support/orvik-server-standin
bin_packages=$build_dir/tests/support/orvik-sandbox-packages

readonly bus_name=cloud.kelvane.orvik.OrvikKit
readonly object_path=/cloud/kelvane/orvik/Wireguard
readonly method=cloud.kelvane.orvik.Wireguard.UpdateWireguard
readonly token=sandbox-token
readonly machine_id=5a9d0b7e3c1f4a2b8e6d7c0f1a2b3c4d

readonly pacman_path=/cloud/kelvane/orvik/Pacman
readonly pacman_interface=cloud.kelvane.orvik.Pacman
# What the sandbox repository updates (orvik-sandbox-packages makes it): name and new version.
readonly expected_updates=("orvik-hello 1.1-1" "orvik-tools 2.4-1")

# Readiness checks poll every 0.1 s; 100 tries gives each service 10 s to come up.
readonly poll_tries=100
# An upgrade through the daemon gets 60 s to end with Finished or Failure.
readonly upgrade_poll_tries=600

mode=run
dir=""
# GetAvailableUpdates' answer in the demonstration.
available_updates=""
port=""
# Made by orvik-sandbox-packages: the package root whose database orvikd sees as
# /var/lib/pacman, the repository directory the server stand-in serves, and its name.
pacroot=""
repository=""
database=""
service_names=()
service_pids=()
created_paths=()

say() { printf 'sandbox: %s\n' "$*"; }
fail() {
    printf 'sandbox: %s\n' "$*" >&2
    exit 1
}

usage() {
    sed -n '2,10s/^# \{0,1\}//p' "$0"
}

parse_args() {
    while [ $# -gt 0 ]; do
        case $1 in
            --check) mode=check ;;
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

# --- processes -------------------------------------------------------------------------------

# Copies standard input to standard output with every line prefixed by "[NAME] ". With a FILE,
# the first line (the port a stand-in announces) goes to FILE instead, written atomically so that
# a reader polling for it never sees half of it.
prefix() {
    local name=$1 first_line_to=${2:-}
    # Stopping a service signals its whole process group; the prefixer keeps going until the
    # service has closed its output, so the service's last lines are not lost.
    trap '' INT TERM
    if [ -n "$first_line_to" ]; then
        local line
        IFS= read -r line || exit 0
        printf '%s\n' "$line" >"$first_line_to.new"
        mv "$first_line_to.new" "$first_line_to"
    fi
    exec sed -u "s/^/[$name] /"
}

# run_service NAME [--first-line-to FILE] COMMAND...
# Runs COMMAND with its output prefixed. Started with `&` while job control is on, it leads a
# process group of its own holding the command and its prefixer.
run_service() {
    local name=$1 first_line_to=""
    shift
    if [ "$1" = --first-line-to ]; then
        first_line_to=$2
        shift 2
    fi
    # A no-op trap (unlike ignoring the signal) is reset for the children, so they still die of
    # SIGTERM while this shell stays to reap them.
    trap : TERM
    # The shell's own report of a service killed by a signal ("Terminated") is dropped: being
    # stopped is expected, and any other end is reported below.
    { "$@" 2>&1 3>&- | prefix "$name" "$first_line_to" 2>&3; } 3>&2 2>/dev/null && return
    local status=$? # the service's, as the prefixer only ends on end of input
    if [ "$status" -ne 143 ]; then
        printf '[%s] exited with status %d\n' "$name" "$status" >&2
    fi
    return "$status"
}

# Starts a service in the background and remembers its process group. Takes run_service's
# arguments.
start_service() {
    local name=$1
    run_service "$@" &
    service_names+=("$name")
    service_pids+=("$!")
}

# Fails when a service started so far is gone, so that waiting for readiness stops early.
services_alive() {
    local i
    for i in "${!service_pids[@]}"; do
        kill -0 "${service_pids[$i]}" 2>/dev/null || fail "${service_names[$i]} exited"
    done
}

# wait_for_tries TRIES WHAT CHECK...
# Tries CHECK... until it succeeds, at most TRIES times, 0.1 s apart.
wait_for_tries() {
    local tries=$1 what=$2
    shift 2
    local try
    for ((try = 0; try < tries; try++)); do
        services_alive
        if "$@"; then
            return 0
        fi
        sleep 0.1
    done
    fail "timed out waiting for $what"
}

# wait_for WHAT CHECK...: wait_for_tries with poll_tries.
wait_for() {
    wait_for_tries "$poll_tries" "$@"
}

# Stops the services in the reverse order of their start: SIGTERM to the process group, then
# SIGKILL to whatever is left of it after a bounded wait.
stop_services() {
    local i pid try
    for ((i = ${#service_pids[@]} - 1; i >= 0; i--)); do
        pid=${service_pids[$i]}
        kill -TERM -- "-$pid" 2>/dev/null || continue
        try=0
        while kill -0 "$pid" 2>/dev/null && ((try++ < poll_tries)); do
            sleep 0.1
        done
        kill -KILL -- "-$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    service_pids=()
    service_names=()
}

# --- the real system's mount points ----------------------------------------------------------

# Creates directory PATH and any missing parents, remembering each one created.
make_dir() {
    local path=$1
    [ -d "$path" ] && return 0
    make_dir "$(dirname "$path")"
    mkdir "$path"
    created_paths+=("$path")
}

# Makes sure PATH exists on the real system so that something can be mounted over it; what had
# to be created is removed again at exit. KIND is dir or file.
ensure_mount_point() {
    local kind=$1 path=$2
    if [ -e "$path" ] || [ -L "$path" ]; then
        return 0
    fi
    if [ "$kind" = dir ]; then
        make_dir "$path"
    else
        make_dir "$(dirname "$path")"
        : >"$path"
        created_paths+=("$path")
    fi
}

# Removes what ensure_mount_point created, newest first. rmdir and the emptiness test leave alone
# anything somebody else has put there since.
remove_mount_points() {
    local i path
    for ((i = ${#created_paths[@]} - 1; i >= 0; i--)); do
        path=${created_paths[$i]}
        if [ -d "$path" ]; then
            rmdir "$path" || say "left $path in place: it is not empty"
        elif [ -s "$path" ]; then
            say "left $path in place: it is not empty"
        else
            rm -f "$path"
        fi
    done
    created_paths=()
}

cleanup() {
    local status=$?
    set +e
    trap - EXIT INT TERM HUP
    stop_services
    remove_mount_points
    if [ -n "$dir" ]; then
        rm -rf "$dir"
    fi
    exit "$status"
}

# --- the sandbox -----------------------------------------------------------------------------

build() {
    "$root/scripts/install-deps.sh"
    "$root/scripts/build.sh" "$build_dir"
}

write_bus_config() {
    cat >"$dir/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
}

bus_call() {
    gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method "org.freedesktop.DBus.$1" "${@:2}"
}

bus_answers() { [ -S "$dir/system_bus_socket" ] && bus_call GetId >/dev/null 2>&1; }

name_has_owner() { bus_call NameHasOwner "$1" 2>/dev/null | grep -q true; }

start_bus() {
    write_bus_config
    start_service dbus-daemon dbus-daemon --config-file="$dir/system-bus.conf" --nofork \
        --nosyslog --print-address
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/system_bus_socket
    wait_for "the private system bus" bus_answers
}

start_standins() {
    start_service standins "$bin_standins"
    wait_for "the polkit stand-in" name_has_owner org.freedesktop.PolicyKit1
    wait_for "the systemd stand-in" name_has_owner org.freedesktop.systemd1

    start_service server --first-line-to "$dir/server-port" "$bin_server" --print-port \
        --token "$token" --serve-dir "$repository"
    wait_for "the server stand-in's port" test -s "$dir/server-port"
    port=$(<"$dir/server-port")
    [[ $port =~ ^[0-9]+$ ]] || fail "the server stand-in announced no port: $port"
}

# Builds the sandbox's packages: old versions installed into $dir/pacroot, newer ones in a
# repository directory for the server stand-in to serve.
prepare_packages() {
    local output key value
    say "building the sandbox packages"
    output=$("$bin_packages" "$dir") || fail "orvik-sandbox-packages failed"
    while IFS='=' read -r key value; do
        case $key in
            pacroot) pacroot=$value ;;
            repository) repository=$value ;;
            database) database=$value ;;
        esac
    done <<<"$output"
    if ! [ -d "$pacroot/var/lib/pacman/local" ] || ! [ -d "$pacroot/opt/orvik-sandbox" ] ||
        ! [ -s "$repository/$database.db" ]; then
        fail "orvik-sandbox-packages made no usable root and repository: $output"
    fi
}

# The scratch root orvikd sees through its bind mounts. Needs the server stand-in's port.
prepare_root() {
    mkdir -p "$dir/root/etc/wireguard" "$dir/root/var/lib/dbus"
    printf '%s\n' "$machine_id" >"$dir/root/etc/machine-id"
    printf '%s\n' "$machine_id" >"$dir/root/var/lib/dbus/machine-id"
    # orvikd understands SigLevel = NONE (not pacman's "Never") and takes the Server URL as it
    # is: the repository's database is <URL>/<database>.db.
    printf '[options]\n\n[%s]\nSigLevel = NONE\nServer = http://127.0.0.1:%s/repo\n' \
        "$database" "$port" >"$dir/pacman.conf"

    ensure_mount_point dir /etc/wireguard
    ensure_mount_point file /etc/machine-id
    ensure_mount_point file /var/lib/dbus/machine-id
    ensure_mount_point file /etc/pacman.conf
    ensure_mount_point dir /var/lib/pacman
    ensure_mount_point dir /opt/orvik-sandbox
}

# orvikd reads and writes fixed paths; in a private mount namespace they are bind mounts of the
# scratch root, and the mounts go away with the namespace when orvikd exits.
start_orvikd() {
    # Pairs of source and mount point, then the program to run.
    local mounts=(
        "$dir/root/etc/wireguard" /etc/wireguard
        "$dir/root/etc/machine-id" /etc/machine-id
        "$dir/root/var/lib/dbus/machine-id" /var/lib/dbus/machine-id
        "$dir/pacman.conf" /etc/pacman.conf
        "$pacroot/var/lib/pacman" /var/lib/pacman
        "$pacroot/opt/orvik-sandbox" /opt/orvik-sandbox
    )
    # After installing, libalpm runs /sbin/ldconfig chrooted into its root, which for orvikd is
    # the real /; in the namespace it is `true`, so the real /etc/ld.so.cache stays untouched.
    if [ -x /sbin/ldconfig ]; then
        mounts+=("$(type -P true)" /sbin/ldconfig)
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    local script='while [ $# -gt 1 ]; do
            mount --bind "$1" "$2" || exit 1
            shift 2
        done
        exec "$1"'
    export ORVIK_LOG=${ORVIK_LOG:-info}
    start_service orvikd \
        unshare --mount --propagation private -- sh -c "$script" sh "${mounts[@]}" "$bin_orvikd"
    wait_for "orvikd on the bus" name_has_owner "$bus_name"
}

update_wireguard() {
    gdbus call --system --dest "$bus_name" --object-path "$object_path" --method "$method" \
        "('http://127.0.0.1:$port', '$1')"
}

demonstrate() {
    local config=$dir/root/etc/wireguard/vpn.conf
    say "calling UpdateWireguard through the daemon"
    update_wireguard "$token" || fail "UpdateWireguard failed"
    say "orvikd wrote $config:"
    sed 's/^/    /' "$config"
}

pacman_call() {
    gdbus call --system --dest "$bus_name" --object-path "$pacman_path" \
        --method "$pacman_interface.$1"
}

# The package versions in the sandbox's local database, one "name version" a line.
installed_packages() {
    pacman --root "$pacroot" --dbpath "$pacroot/var/lib/pacman" -Q "$@"
}

demonstrate_packages() {
    say "installed in $pacroot:"
    installed_packages | sed 's/^/    /'
    say "calling GetAvailableUpdates through the daemon"
    available_updates=$(pacman_call GetAvailableUpdates) || fail "GetAvailableUpdates failed"
    say "the daemon lists these updates:"
    printf '    %s\n' "$available_updates"
}

# What --check verifies beyond the demonstration calls having succeeded.
verify() {
    local config=$dir/root/etc/wireguard/vpn.conf
    grep -qx "# orvik sandbox configuration for $machine_id" "$config" ||
        fail "$config does not hold the sandbox configuration"
    grep -qx '\[Peer\]' "$config" || fail "$config is incomplete"

    local before
    before=$(<"$config")
    say "calling UpdateWireguard with a wrong token, which must fail"
    if update_wireguard wrong-token; then
        fail "the update with a wrong token succeeded"
    fi
    [ "$(<"$config")" = "$before" ] || fail "the failed update changed $config"
}

# Writes the daemon's signals to FILE until stopped.
monitor_signals() {
    exec gdbus monitor --system --dest "$bus_name" >"$1"
}

# Whether the signal log FILE holds the Pacman signal NAME.
has_signal() {
    grep -q "^$pacman_path: $pacman_interface\.$2 " "$1"
}

count_signals() {
    grep -c "^$pacman_path: $pacman_interface\.$2 " "$1" || true
}

upgrade_ended() { has_signal "$1" Finished || has_signal "$1" Failure; }

verify_packages() {
    local update name version
    for update in "${expected_updates[@]}"; do
        read -r name version <<<"$update"
        [[ $available_updates == *"('$name', '$version', "* ]] ||
            fail "GetAvailableUpdates did not list $name $version"
    done

    local signals=$dir/signals.log
    start_service monitor monitor_signals "$signals"
    # gdbus monitor reports the owner once its match rule is in place.
    wait_for "the signal monitor" grep -q "is owned by" "$signals"

    say "calling InstallUpdates through the daemon"
    pacman_call InstallUpdates || fail "InstallUpdates failed"
    wait_for_tries "$upgrade_poll_tries" "the end of the upgrade" upgrade_ended "$signals"
    say "signals: $(count_signals "$signals" Download) Download," \
        "$(count_signals "$signals" Update) Update, $(count_signals "$signals" Log) Log"
    if ! has_signal "$signals" Finished; then
        grep "\.Log " "$signals" | sed 's/^/    /' >&2
        fail "the upgrade ended with Failure"
    fi

    say "installed in $pacroot after the upgrade:"
    installed_packages | sed 's/^/    /'
    for update in "${expected_updates[@]}"; do
        read -r name version <<<"$update"
        [ "$(installed_packages "$name")" = "$name $version" ] ||
            fail "$name is not at version $version after the upgrade"
        [ "$(<"$pacroot/opt/orvik-sandbox/$name/version")" = "$version" ] ||
            fail "the files of $name $version did not land in $pacroot"
    done

    local remaining
    remaining=$(pacman_call GetAvailableUpdates) || fail "GetAvailableUpdates failed"
    [ "$remaining" = "(@a(sss) [],)" ] ||
        fail "updates are still listed after the upgrade: $remaining"
    say "check passed"
}

print_usage_hint() {
    cat <<EOF

----------------------------------------------------------------------------------------------
The sandbox is running. From another terminal (as root):

  export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS

  gdbus introspect --system --dest $bus_name --object-path $object_path

  gdbus call --system --dest $bus_name --object-path $object_path \\
      --method $method "('http://127.0.0.1:$port', '$token')"

  # a wrong token: the server refuses it and the call fails
  gdbus call --system --dest $bus_name --object-path $object_path \\
      --method $method "('http://127.0.0.1:$port', 'wrong-token')"

The configuration is written to $dir/root/etc/wireguard/vpn.conf.

Packages: orvikd sees $pacroot as its package root and the
repository "$database" at http://127.0.0.1:$port/repo.

  gdbus call --system --dest $bus_name --object-path $pacman_path \\
      --method $pacman_interface.GetAvailableUpdates

  # watch the signals (Download, Update, Log, then Finished or Failure) ...
  gdbus monitor --system --dest $bus_name

  # ... while installing the updates
  gdbus call --system --dest $bus_name --object-path $pacman_path \\
      --method $pacman_interface.InstallUpdates

  # the installed versions
  pacman --root $pacroot --dbpath $pacroot/var/lib/pacman -Q

The repository holds one round of updates: after InstallUpdates nothing is left to list.
Ctrl-C stops everything and removes the sandbox.
----------------------------------------------------------------------------------------------
EOF
}

# Waits for Ctrl-C, which ends the script through the INT trap. A service ending on its own
# ends the sandbox too.
wait_for_services() {
    local status=0
    wait -n || status=$?
    fail "a service exited (status $status); stopping the sandbox"
}

main() {
    parse_args "$@"
    [ "$(id -u)" -eq 0 ] || fail "run me as root: orvikd needs a mount namespace of its own"

    trap cleanup EXIT
    # Exiting runs cleanup through the EXIT trap, once.
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP

    build

    dir=$(mktemp -d "${TMPDIR:-/tmp}/orvik-sandbox.XXXXXX")
    # Job control puts every background service in a process group of its own, so stopping one
    # reaches all its processes, and Ctrl-C reaches only this script, which then stops them in
    # order.
    set -m

    prepare_packages
    start_bus
    start_standins
    prepare_root
    start_orvikd
    demonstrate
    demonstrate_packages

    if [ "$mode" = check ]; then
        verify
        verify_packages
        return 0
    fi
    print_usage_hint
    wait_for_services
}

main "$@"
