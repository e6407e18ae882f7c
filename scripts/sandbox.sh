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
# shellcheck source-path=SCRIPTDIR source=lib/sandbox-common.sh
. "$root/scripts/lib/sandbox-common.sh"
use_build_dir "$root/build"

# An upgrade through the daemon gets 60 s to end with Finished or Failure.
readonly upgrade_poll_tries=600

mode=run
# GetAvailableUpdates' answer in the demonstration.
available_updates=""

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

# --- the sandbox -----------------------------------------------------------------------------

build() {
    "$root/scripts/install-deps.sh"
    "$root/scripts/build.sh" "$build_dir"
}

demonstrate() {
    local config=$dir/root/etc/wireguard/vpn.conf
    say "calling UpdateWireguard through the daemon"
    update_wireguard "$token" || fail "UpdateWireguard failed"
    say "orvikd wrote $config:"
    sed 's/^/    /' "$config"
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
