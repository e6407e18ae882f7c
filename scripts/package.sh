#!/usr/bin/env bash
# Builds the Arch Linux package from the checkout's HEAD with packaging/arch/PKGBUILD and checks
# what it holds:
#   scripts/package.sh
# On the host, HEAD is packed into the source tarball that the PKGBUILD takes (uncommitted changes
# are not packed). Inside the build root, makepkg builds the package as an unprivileged user, with
# Arch Linux's compiler and linker flags and --nodeps, since the dependencies carry Arch's names.
# Then the package's files, their modes and owners, its metadata and the data files' contents are
# checked. Everything lands in build-package/ of the checkout; the package is left there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/root.sh
. "$root/scripts/lib/root.sh"

out=$root/build-package
pkgbuild_dir=$root/packaging/arch
pkgver=$(sed -n 's/^pkgver=//p' "$pkgbuild_dir/PKGBUILD")
pkgrel=$(sed -n 's/^pkgrel=//p' "$pkgbuild_dir/PKGBUILD")
say() { printf 'package: %s\n' "$*" >&2; }

if [ -z "${ORVIK_IN_ROOT:-}" ]; then
    project_version=$(sed -n 's/^project(orvik VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
    if [ "$pkgver" != "$project_version" ]; then
        say "the PKGBUILD's pkgver $pkgver is not the project's version $project_version"
        exit 1
    fi
    # Git runs on the host: a worktree's repository may lie outside the checkout.
    if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
        say "uncommitted changes are not packed: the package is built from HEAD"
    fi
    rm -rf "$out"
    mkdir -p "$out"
    cp "$pkgbuild_dir/PKGBUILD" "$pkgbuild_dir/orvik.install" "$out/"
    git -C "$root" archive --format=tar.gz --prefix="orvik-$pkgver/" \
        -o "$out/orvik-$pkgver.tar.gz" HEAD
fi
enter_root "$0"

# --- inside the build root --------------------------------------------------------------------

# The flags of Arch Linux's makepkg.conf; Debian's sets none.
cat >"$out/makepkg.conf" <<'EOF'
source /etc/makepkg.conf
CFLAGS="-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions -Wp,-D_FORTIFY_SOURCE=3 \
        -Wformat -Werror=format-security -fstack-clash-protection -fcf-protection \
        -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer"
CXXFLAGS="$CFLAGS -Wp,-D_GLIBCXX_ASSERTIONS"
LDFLAGS="-Wl,-O1 -Wl,--sort-common -Wl,--as-needed -Wl,-z,relro -Wl,-z,now \
         -Wl,-z,pack-relative-relocs"
PKGEXT='.pkg.tar.zst'
EOF

# makepkg refuses to run as root.
chown -R nobody:nogroup "$out"
say "building with makepkg (log: $out/makepkg.log)"
if ! (cd "$out" && setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    env HOME="$out" makepkg --config "$out/makepkg.conf" --nodeps --noconfirm \
    >"$out/makepkg.log" 2>&1); then
    tail -n 40 "$out/makepkg.log" >&2
    say "makepkg failed"
    exit 1
fi

package=$out/orvik-$pkgver-$pkgrel-x86_64.pkg.tar.zst
if [ ! -f "$package" ]; then
    say "makepkg made no $(basename "$package")"
    exit 1
fi

status=0
fail() {
    say "$*"
    status=1
}

# Every file the package may hold, with its mode: the programs executable, the data and the
# package's own metadata readable by all, everything owned by root.
declare -A expected=(
    [.PKGINFO]=-rw-r--r--
    [.BUILDINFO]=-rw-r--r--
    [.MTREE]=-rw-r--r--
    [.INSTALL]=-rw-r--r--
    [usr/bin/orvikd]=-rwxr-xr-x
    [usr/bin/orvik-desktop]=-rwxr-xr-x
    [usr/lib/systemd/system/orvikd.service]=-rw-r--r--
    [usr/share/dbus-1/system.d/cloud.kelvane.orvik.OrvikKit.conf]=-rw-r--r--
    [usr/share/polkit-1/actions/cloud.kelvane.orvik.policy]=-rw-r--r--
    [usr/share/applications/dev.dalwen.orvik.desktop]=-rw-r--r--
    [usr/share/icons/hicolor/scalable/apps/orvik.svg]=-rw-r--r--
)
declare -A seen=()
while read -r mode _ uid gid _ _ _ _ path; do
    [ "$uid:$gid" = 0:0 ] || fail "$path is owned by $uid:$gid, not by root"
    case $mode in
    d*)
        [ "$mode" = drwxr-xr-x ] || fail "directory $path has the mode $mode"
        ;;
    -*)
        seen[$path]=1
        if [ -z "${expected[$path]:-}" ]; then
            fail "unexpected file $path"
        elif [ "$mode" != "${expected[$path]}" ]; then
            fail "$path has the mode $mode, not ${expected[$path]}"
        fi
        ;;
    *)
        fail "unexpected entry $path ($mode)"
        ;;
    esac
done < <(bsdtar -tvf "$package" --numeric-owner)
for path in "${!expected[@]}"; do
    [ -n "${seen[$path]:-}" ] || fail "$path is missing"
done

contents=$(mktemp -d)
trap 'rm -rf "$contents"' EXIT
bsdtar -xf "$package" -C "$contents"

grep -qx "pkgname = orvik" "$contents/.PKGINFO" || fail ".PKGINFO does not name the package orvik"
grep -qx "pkgver = $pkgver-$pkgrel" "$contents/.PKGINFO" ||
    fail ".PKGINFO does not give the version $pkgver-$pkgrel"

# The data files as the checkout has them, the install script as the PKGBUILD names it.
while read -r source packed; do
    cmp -s "$root/$source" "$contents/$packed" || fail "$packed differs from $source"
done <<'EOF'
data/cloud.kelvane.orvik.OrvikKit.conf usr/share/dbus-1/system.d/cloud.kelvane.orvik.OrvikKit.conf
data/cloud.kelvane.orvik.policy usr/share/polkit-1/actions/cloud.kelvane.orvik.policy
data/dev.dalwen.orvik.desktop usr/share/applications/dev.dalwen.orvik.desktop
desktop/qml/icons/orvik.svg usr/share/icons/hicolor/scalable/apps/orvik.svg
packaging/arch/orvik.install .INSTALL
EOF

# The unit and the menu entry name what the package installs.
grep -qx "ExecStart=/usr/bin/orvikd" "$contents/usr/lib/systemd/system/orvikd.service" ||
    fail "orvikd.service does not start /usr/bin/orvikd"
grep -qx "Exec=orvik-desktop" "$contents/usr/share/applications/dev.dalwen.orvik.desktop" ||
    fail "the desktop entry does not start orvik-desktop"

# The programs find the system's libraries without a run path of their own.
for program in orvikd orvik-desktop; do
    [ -f "$contents/usr/bin/$program" ] || continue
    if readelf -d "$contents/usr/bin/$program" | grep -qE '\((RPATH|RUNPATH)\)'; then
        fail "$program carries a run path"
    fi
done

if [ "$status" -ne 0 ]; then
    say "$(basename "$package") failed its checks"
    exit 1
fi
bsdtar -tvf "$package" | grep -v ' \.[A-Z]*$' >&2
say "ok: $package"
