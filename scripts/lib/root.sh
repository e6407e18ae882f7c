# shellcheck shell=bash
# The build root: a Debian testing tree that carries the library generation orvik's users have on
# Arch Linux (sdbus-c++ 2, libalpm 16, Qt 6.11, Kirigami 6, g++ 16). Every build, test,
# benchmark, fuzz run and the sandbox run inside it; the host only makes it.
#
# Sourced, not run. ensure_root makes the root when it is missing and brings it to
# scripts/packages.txt when the list changed; in_root runs a command inside it, in a mount and PID
# namespace of its own, with the checkout at the same path, a private /tmp and /run and the
# host's X11 sockets.
#
# ORVIK_ROOT chooses the root's place (default /var/tmp/orvik-root); ORVIK_MIRROR the Debian
# mirror it is made from (default: the one the host's own apt sources name).

orvik_checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
orvik_root=${ORVIK_ROOT:-/var/tmp/orvik-root}
orvik_mirror=${ORVIK_MIRROR:-}
readonly orvik_package_list=$orvik_checkout/scripts/packages.txt
# What the root records of the list it was made from.
readonly orvik_root_stamp=.orvik-packages
# Testing's Release file may carry a Valid-Until date that has passed; the archive keyring
# still verifies its signature.
readonly orvik_apt_options=(-o 'Acquire::Check-Valid-Until=false' -o 'APT::Install-Recommends=false')

root_say() { printf 'root: %s\n' "$*" >&2; }

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

root_packages() {
    sed -e 's/#.*//' -e 's/[[:space:]]//g' "$orvik_package_list" | grep -v '^$'
}

# The list's fingerprint: its package names, sorted, so that comments and order do not count.
root_fingerprint() {
    root_packages | sort -u | sha256sum | cut -d' ' -f1
}

root_host_tools() {
    local missing=()
    command -v mmdebstrap >/dev/null || missing+=(mmdebstrap)
    [ -e /usr/share/keyrings/debian-archive-keyring.gpg ] || missing+=(debian-archive-keyring)
    command -v unshare >/dev/null || missing+=(util-linux)
    [ ${#missing[@]} -eq 0 ] && return 0
    root_say "installing ${missing[*]} on the host"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The Debian mirror the host's apt sources name (one-line and deb822 forms): the first archive
# address that is not the security archive.
root_host_mirror() {
    {
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) { print $i; break } }'
        cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
            awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }'
    } | grep -E '/debian/?$' | head -n 1
}

root_create() {
    local staging=$orvik_root.new
    root_host_tools
    if [ -z "$orvik_mirror" ]; then
        orvik_mirror=$(root_host_mirror)
        if [ -z "$orvik_mirror" ]; then
            root_say "no Debian mirror in the host's apt sources: set ORVIK_MIRROR"
            return 1
        fi
    fi
    as_root rm -rf "$staging"
    root_say "making $orvik_root from Debian testing (this takes a few minutes)"
    local packages
    packages=$(root_packages | paste -sd,)
    as_root mmdebstrap --mode=root --variant=apt --format=directory \
        --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --aptopt='APT::Install-Recommends "false"' \
        --include="$packages" \
        testing "$staging" "deb $orvik_mirror testing main"
    as_root rm -rf "$orvik_root"
    as_root mv "$staging" "$orvik_root"
}

root_update() {
    root_say "bringing $orvik_root to scripts/packages.txt"
    local packages
    mapfile -t packages < <(root_packages)
    in_root env DEBIAN_FRONTEND=noninteractive apt-get "${orvik_apt_options[@]}" update -qq
    in_root env DEBIAN_FRONTEND=noninteractive apt-get "${orvik_apt_options[@]}" install -y -qq "${packages[@]}"
}

root_is_current() {
    [ -f "$orvik_root/$orvik_root_stamp" ] && [ "$(cat "$orvik_root/$orvik_root_stamp")" = "$1" ]
}

# Makes the root, or brings it to the package list; an unchanged root is used as it is. Callers
# that start at the same time take turns.
ensure_root() {
    local want
    want=$(root_fingerprint)
    root_is_current "$want" && return 0
    as_root mkdir -p "$(dirname "$orvik_root")"
    exec {lock}>>"$orvik_root.lock"
    flock "$lock"
    if ! root_is_current "$want"; then
        if [ -x "$orvik_root/usr/bin/apt-get" ]; then
            root_update
        else
            root_create
        fi
        printf '%s\n' "$want" | as_root tee "$orvik_root/$orvik_root_stamp" >/dev/null
    fi
    exec {lock}>&-
}

# Runs the calling script inside the root, made first when missing, unless it runs there
# already; returns only inside the root:
#   enter_root "$0" "$@"
enter_root() {
    [ -z "${ORVIK_IN_ROOT:-}" ] || return 0
    ensure_root
    in_root "$@"
    exit 0
}

# Runs COMMAND inside the root: its own mount and PID namespaces, /proc, /dev and /sys, a private
# /tmp and /run, the host's X11 sockets, the checkout at the same path and the host's name
# resolution. The environment is kept but for PATH; ccache keeps its cache inside the root.
# ORVIK_IN_ROOT is set inside.
in_root() {
    as_root env ORVIK_ROOT_DIR="$orvik_root" ORVIK_CHECKOUT="$orvik_checkout" ORVIK_CWD="$PWD" \
        unshare --mount --pid --fork --kill-child --propagation private -- \
        bash -c '
            set -e
            r=$ORVIK_ROOT_DIR
            # The root as a mount point of its own, so that its / can be remounted (unshare
            # --propagation inside, as the sandbox does, needs that).
            mount --bind "$r" "$r"
            mount --rbind /dev "$r/dev"
            mount --make-rslave "$r/dev"
            mount -t proc proc "$r/proc"
            mount --rbind /sys "$r/sys"
            mount --make-rslave "$r/sys"
            mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
            mount -t tmpfs -o mode=755 tmpfs "$r/run"
            if [ -d /tmp/.X11-unix ]; then
                mkdir -p "$r/tmp/.X11-unix"
                mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"
            fi
            mkdir -p "$r$ORVIK_CHECKOUT"
            mount --bind "$ORVIK_CHECKOUT" "$r$ORVIK_CHECKOUT"
            # An X authority file outside /tmp is bound to the same path.
            if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
                mkdir -p "$r$(dirname "$XAUTHORITY")"
                touch "$r$XAUTHORITY"
                mount --bind "$XAUTHORITY" "$r$XAUTHORITY"
            fi
            cp -L /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
            unset ORVIK_ROOT_DIR
            export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
            export CCACHE_DIR=/var/cache/ccache ORVIK_IN_ROOT=1
            cwd=$ORVIK_CWD
            case $cwd in "$ORVIK_CHECKOUT"|"$ORVIK_CHECKOUT"/*) ;; *) cwd=$ORVIK_CHECKOUT ;; esac
            unset ORVIK_CWD
            exec chroot "$r" bash -c "cd \"\$1\" && shift && exec \"\$@\"" in-root "$cwd" "$@"
        ' in-root "$@"
}
