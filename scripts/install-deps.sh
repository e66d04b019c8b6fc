#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo station need.
set -euo pipefail
packages=(
    build-essential cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libpcsclite-dev pcscd libccid libudev-dev
    qt6-base-dev libgl-dev fonts-wine
    groff-base dpkg-dev
    lintian debootstrap file
    libasound2-dev libasound2-plugins
    clang libclang-rt-dev
    libpq-dev postgresql nlohmann-json3-dev libssl-dev chromium
    qemu-system-x86 busybox-static kmod cpio
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
