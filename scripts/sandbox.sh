#!/usr/bin/env bash
# Sets up and runs orvik in a local sandbox: private system and session buses with stand-ins for
# polkit, systemd and the notification service, a stand-in of the members' server (devices,
# members, two-factor codes, the browser login page and a small package repository), the real
# orvikd, whose fixed paths (/etc/wireguard, the machine-id files, /etc/pacman.conf,
# /var/lib/pacman, /opt/orvik-sandbox) are bind-mounted onto a scratch directory inside a mount
# namespace of its own, and orvik-desktop in a window. The real system is left alone.
#
#   scripts/sandbox.sh           run until Ctrl-C or until the orvik-desktop window is closed
#   scripts/sandbox.sh --check   update WireGuard and packages through the daemon, start
#                                orvik-desktop on a virtual screen, verify, stop
#
# Needs root: orvikd gets a mount namespace and bind mounts. The window opens on $DISPLAY (keep
# it and XAUTHORITY when becoming root: sudo --preserve-env=DISPLAY,XAUTHORITY), on a virtual
# screen (Xvfb) when there is none.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/root.sh
. "$root/scripts/lib/root.sh"
enter_root "$0" "$@"
# shellcheck source-path=SCRIPTDIR source=lib/sandbox-common.sh
. "$root/scripts/lib/sandbox-common.sh"
use_build_dir "$root/build"
readonly bin_desktop=$build_dir/desktop/orvik-desktop
readonly bin_browser=$build_dir/tests/support/orvik-browser-standin

# An upgrade through the daemon gets 60 s to end with Finished or Failure.
readonly upgrade_poll_tries=600

mode=run
# GetAvailableUpdates' answer in the demonstration.
available_updates=""
# The X display orvik-desktop's window opens on.
display=""
# Whether the window is on a virtual screen of the sandbox's own.
virtual_screen=false

usage() {
    sed -n '2,15s/^# \{0,1\}//p' "$0"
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
    say "package check passed"
}

# --- orvik-desktop ---------------------------------------------------------------------------

notifications_served() {
    driver_call session NameHasOwner org.freedesktop.Notifications 2>/dev/null | grep -q true
}

# The display for the window: the caller's, or a virtual screen when there is none (and always
# for --check, which must not open windows on the caller's screen).
start_display() {
    if [ "$mode" = run ] && [ -n "${DISPLAY:-}" ]; then
        display=$DISPLAY
        return 0
    fi
    # Xvfb picks a free display number and writes it to the descriptor once it accepts clients.
    # shellcheck disable=SC2016 # expanded by the inner shell
    start_service xvfb sh -c 'exec Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>"$1"' \
        sh "$dir/display"
    wait_for "the virtual screen" grep -qx '[0-9][0-9]*' "$dir/display"
    display=:$(<"$dir/display")
    virtual_screen=true
}

# A home of the desktop's own under the scratch directory. With `logged_in`, its settings already
# hold the server's address and token, as after a login.
prepare_desktop_home() {
    local home=$dir/home
    mkdir -p "$home/.config" "$home/.local/state" "$home/.cache" "$dir/bin"
    mkdir -m 700 "$dir/runtime"
    # The browser login opens its page with xdg-open; here a stand-in browser loads the page and
    # sends what the page's script sends.
    ln -s "$bin_browser" "$dir/bin/xdg-open"
    # The Breeze icons, as in a Plasma user's KDE settings.
    printf '[Icons]\nTheme=breeze\n' >"$home/.config/kdeglobals"
    if [ "${1:-}" = logged_in ]; then
        printf '[server]\nhost=http://127.0.0.1:%s\ntoken=%s\n' "$port" "$token" \
            >"$home/.config/orvikrc"
    fi
}

start_desktop() {
    local home=$dir/home display_env=(DISPLAY="$display")
    if [ "$virtual_screen" = false ] && [ -n "${XAUTHORITY:-}" ]; then
        display_env+=(XAUTHORITY="$XAUTHORITY")
    fi
    start_service orvik-desktop env "${display_env[@]}" QT_QPA_PLATFORM=xcb \
        HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$dir/runtime" \
        PATH="$dir/bin:$PATH" ORVIK_SERVER="http://127.0.0.1:$port" \
        QT_QUICK_CONTROLS_STYLE=org.kde.desktop "$bin_desktop"
}

# Whether the sandbox's output holds a line starting with PREFIX.
service_said() { grep -qF -- "$1" "$service_log"; }

# orvik-desktop's start-up with a stored login: the WireGuard refresh through orvikd, the
# inventory upload and the end-of-support notice.
verify_desktop() {
    local config=$dir/root/etc/wireguard/vpn.conf
    rm "$config"
    prepare_desktop_home logged_in
    start_display
    say "starting orvik-desktop on the virtual screen $display"
    start_desktop
    wait_for_tries "$upgrade_poll_tries" "orvik-desktop's WireGuard refresh" test -s "$config"
    grep -qx "# orvik sandbox configuration for $machine_id" "$config" ||
        fail "orvik-desktop's refresh wrote no sandbox configuration to $config"
    say "orvik-desktop refreshed $config through the daemon"
    wait_for_tries "$upgrade_poll_tries" "orvik-desktop's inventory upload" \
        service_said "[server] POST /api/device/computer -> 204"
    say "orvik-desktop uploaded the inventory"
    wait_for_tries "$upgrade_poll_tries" "orvik-desktop's end-of-support notice" \
        service_said "[standins] notification: "
    say "orvik-desktop showed an end-of-support notice"
    stop_service orvik-desktop
    if grep -E '^\[orvik-desktop\] .* (ERROR|WARN) ' "$service_log" >&2; then
        fail "orvik-desktop logged the warnings or errors above"
    fi
    say "desktop check passed"
}

print_usage_hint() {
    local where="on $display"
    if [ "$virtual_screen" = true ]; then
        where="on the virtual screen $display (there is no DISPLAY to show it on)"
    fi
    cat <<EOF

----------------------------------------------------------------------------------------------
The sandbox is running. orvik-desktop has opened its window $where.

  Log in with "Login starten": the login page http://127.0.0.1:$port/desktop-login is opened by a
  stand-in browser that sends the page's login to the application (or open it yourself in a
  browser on this machine while the login waits). Then "Meine Geräte", the two-factor codes and
  the updates come from the sandbox: "Jetzt aktualisieren" installs the repository's updates through
  orvikd, and the notices appear as [standins] notification lines.

  orvik-desktop's settings, state and login live under $dir/home.

From another terminal (as root):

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
Ctrl-C, or closing the orvik-desktop window, stops everything and removes the sandbox.
----------------------------------------------------------------------------------------------
EOF
}

# Waits for Ctrl-C, which ends the script through the INT trap. A service ending on its own
# ends the sandbox too; orvik-desktop ending is the user closing its window.
wait_for_services() {
    local status=0 pid i
    wait -n -p pid || status=$?
    for i in "${!service_pids[@]}"; do
        if [ "${service_pids[$i]}" = "$pid" ]; then
            if [ "${service_names[$i]}" = orvik-desktop ] && [ "$status" -eq 0 ]; then
                say "orvik-desktop was closed; stopping the sandbox"
                exit 0
            fi
            fail "${service_names[$i]} exited (status $status); stopping the sandbox"
        fi
    done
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
    service_log=$dir/services.log
    # Job control puts every background service in a process group of its own, so stopping one
    # reaches all its processes, and Ctrl-C reaches only this script, which then stops them in
    # order.
    set -m

    prepare_packages
    start_bus
    # The desktop session's bus, where the notification stand-in serves orvik-desktop's notices.
    start_private_bus session
    start_platform_standins --notifications
    wait_for "the notification stand-in" notifications_served
    start_server_standin
    prepare_root
    start_orvikd
    demonstrate
    demonstrate_packages

    if [ "$mode" = check ]; then
        verify
        verify_packages
        verify_desktop
        say "check passed"
        return 0
    fi
    prepare_desktop_home
    start_display
    start_desktop
    print_usage_hint
    wait_for_services
}

main "$@"
