# shellcheck shell=bash
# Runs a command on a virtual X screen of its own (Xvfb), ended with the command:
#   on_virtual_screen WIDTHxHEIGHT COMMAND [ARGUMENTS...]
# Xvfb picks a free display number and writes it to a descriptor once it accepts clients, so
# nothing waits on a guess. It keeps its state when the last client leaves (-noreset): a server
# resetting between one program's end and the next one's start sometimes left the next one
# without a window.
on_virtual_screen() {
    local geometry=$1
    shift
    local display_file status=0
    display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 "${geometry}x24" -nolisten tcp -noreset 3>"$display_file" 2>/dev/null &
    local xvfb=$!
    local tries=0
    until grep -qx '[0-9][0-9]*' "$display_file"; do
        if ! kill -0 "$xvfb" 2>/dev/null || [ $((tries += 1)) -gt 200 ]; then
            printf 'virtual screen: Xvfb did not start\n' >&2
            rm -f "$display_file"
            return 1
        fi
        sleep 0.05
    done
    DISPLAY=:$(<"$display_file") "$@" || status=$?
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    rm -f "$display_file"
    return "$status"
}
