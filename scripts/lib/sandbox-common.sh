# shellcheck shell=bash
# What the local sandbox and the reliability run share: a private system bus with stand-ins for
# polkit and systemd, a stand-in of the members' server that also serves a small package
# repository, and the real orvikd, whose fixed paths (/etc/wireguard, the machine-id files,
# /etc/pacman.conf, /var/lib/pacman, /opt/orvik-sandbox) are bind-mounted onto a scratch
# directory inside a mount namespace of its own. The real system is left alone.
#
# Sourced, not run. The caller sets `dir` (a scratch directory), calls use_build_dir, installs
# `cleanup` as its EXIT trap and turns on job control (set -m) before starting services, so
# that every service leads a process group of its own. Messages carry $log_prefix. When
# `service_log` names a file, the services' prefixed output is also appended to it, for checks
# that look for a service's lines.

log_prefix=${log_prefix:-sandbox}
service_log=""

readonly bus_name=cloud.kelvane.orvik.OrvikKit
readonly object_path=/cloud/kelvane/orvik/Wireguard
readonly method=cloud.kelvane.orvik.Wireguard.UpdateWireguard
readonly token=sandbox-token
readonly machine_id=5a9d0b7e3c1f4a2b8e6d7c0f1a2b3c4d

readonly pacman_path=/cloud/kelvane/orvik/Pacman
readonly pacman_interface=cloud.kelvane.orvik.Pacman
# What the sandbox repository updates (orvik-sandbox-packages makes it): name and new version.
# shellcheck disable=SC2034 # read by the scripts that source this file
readonly expected_updates=("orvik-hello 1.1-1" "orvik-tools 2.4-1")

# Readiness checks poll every 0.1 s; 100 tries gives each service 10 s to come up.
readonly poll_tries=100

dir=""
port=""
# Made by orvik-sandbox-packages: the package root whose database orvikd sees as
# /var/lib/pacman, the repository directory the server stand-in serves, and its name.
pacroot=""
repository=""
database=""
service_names=()
service_pids=()
created_paths=()

say() { printf '%s: %s\n' "$log_prefix" "$*"; }
fail() {
    printf '%s: %s\n' "$log_prefix" "$*" >&2
    exit 1
}

# Takes the programs from build directory DIR.
use_build_dir() {
    build_dir=$1
    bin_orvikd=$build_dir/daemon/orvikd
    bin_standins=$build_dir/tests/support/orvik-standins
    bin_server=$build_dir/tests/support/orvik-server-standin
    bin_packages=$build_dir/tests/support/orvik-sandbox-packages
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
    if [ -n "$service_log" ]; then
        sed -u "s/^/[$name] /" | tee -a "$service_log"
    else
        exec sed -u "s/^/[$name] /"
    fi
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
# arguments. The service's output goes to the caller's standard output.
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

# Stops the process group PID: SIGTERM, then SIGKILL to whatever is left of it after a bounded
# wait.
stop_group() {
    local pid=$1 try=0
    kill -TERM -- "-$pid" 2>/dev/null || return 0
    while kill -0 "$pid" 2>/dev/null && ((try++ < poll_tries)); do
        sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Stops the service NAME (the latest one started under that name) and forgets it.
stop_service() {
    local name=$1 i
    for ((i = ${#service_pids[@]} - 1; i >= 0; i--)); do
        if [ "${service_names[$i]}" = "$name" ]; then
            stop_group "${service_pids[$i]}"
            service_names=("${service_names[@]:0:i}" "${service_names[@]:i+1}")
            service_pids=("${service_pids[@]:0:i}" "${service_pids[@]:i+1}")
            return 0
        fi
    done
    fail "no service $name to stop"
}

# Stops the services in the reverse order of their start.
stop_services() {
    local i
    for ((i = ${#service_pids[@]} - 1; i >= 0; i--)); do
        stop_group "${service_pids[$i]}"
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

# The EXIT trap: stops the services, removes the mount points and the scratch directory, and
# exits with the status the script was exiting with.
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

# write_bus_config TYPE: the configuration of a private bus of TYPE (system or session) that
# listens on $dir/TYPE_bus_socket and lets everybody do everything, written to $dir/TYPE-bus.conf.
write_bus_config() {
    local type=$1
    cat >"$dir/$type-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$type</type>
  <listen>unix:path=$dir/${type}_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
}

# driver_call TYPE METHOD ARGS...: calls the bus driver of the private bus of TYPE.
driver_call() {
    gdbus call "--$1" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method "org.freedesktop.DBus.$2" "${@:3}"
}

bus_call() { driver_call system "$@"; }

bus_answers() { [ -S "$dir/$1_bus_socket" ] && driver_call "$1" GetId >/dev/null 2>&1; }

name_has_owner() { bus_call NameHasOwner "$1" 2>/dev/null | grep -q true; }

# start_private_bus TYPE: starts the private bus of TYPE (service "TYPE-bus") and exports its
# address as DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS.
start_private_bus() {
    local type=$1
    write_bus_config "$type"
    start_service "$type-bus" dbus-daemon --config-file="$dir/$type-bus.conf" --nofork \
        --nosyslog --print-address
    export "DBUS_${type^^}_BUS_ADDRESS=unix:path=$dir/${type}_bus_socket"
    wait_for "the private $type bus" bus_answers "$type"
}

start_bus() { start_private_bus system; }

# The polkit and systemd stand-ins (service "standins"), with orvik-standins' options.
# shellcheck disable=SC2120 # the options are for callers that want them
start_platform_standins() {
    start_service standins "$bin_standins" "$@"
    wait_for "the polkit stand-in" name_has_owner org.freedesktop.PolicyKit1
    wait_for "the systemd stand-in" name_has_owner org.freedesktop.systemd1
}

# The members' server with the package repository (service "server"); sets `port`.
start_server_standin() {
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

pacman_call() {
    gdbus call --system --dest "$bus_name" --object-path "$pacman_path" \
        --method "$pacman_interface.$1"
}

# The package versions in the sandbox's local database, one "name version" a line.
installed_packages() {
    pacman --root "$pacroot" --dbpath "$pacroot/var/lib/pacman" -Q "$@"
}
