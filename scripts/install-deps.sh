#!/usr/bin/env bash
# Installs every Debian package that building orvik, running its tests and
# running the local sandbox need. Safe to run again: apt-get skips what is there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format git
  # libraries
  libsdbus-c++-dev libsystemd-dev
  libasio-dev
  libalpm-dev libarchive-dev libgpgme-dev
  libcurl4-openssl-dev
  libcpp-httplib-dev
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qttest qml6-module-qtquick-dialogs
  # SVG images (the icons), the X11 platform plugin and a font: orvik-desktop in a real window
  libqt6svg6 qt6-qpa-plugins libxcb-cursor0 fonts-dejavu-core
  # test and sandbox tooling
  dbus-daemon dbus-bin libglib2.0-bin
  libarchive-tools pacman-package-manager makepkg zstd wireguard-tools
  xvfb xauth util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
