#!/usr/bin/env bash
# Fetches the guest's kernel and the packages only the guest needs into the
# cache, once: Debian's current linux-image-6.1.*-amd64 (unpacked, never
# installed on the host) and udev with the libsystemd-shared it was built
# against. The unpacked tree is the guest's lowest overlay layer.
# Usage: fetch.sh CACHE_DIR   Prints the kernel release; exit 77 when it
# cannot (what is missing goes to stderr).
set -euo pipefail
cache=$1
guest=$cache/guest
if [ -f "$guest/.release" ]; then
    cat "$guest/.release"
    exit 0
fi
for tool in apt-get apt-cache dpkg-deb depmod; do
    command -v "$tool" >/dev/null || { echo "vbench: $tool is missing" >&2; exit 77; }
done

image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-6\.1/{print $2; exit}')
[ -n "$image" ] || { echo "vbench: apt knows no linux-image-6.1.*-amd64 (apt-get update?)" >&2; exit 77; }
udev_version=$(apt-cache show --no-all-versions udev 2>/dev/null | awk '/^Version:/{print $2; exit}')
[ -n "$udev_version" ] || { echo "vbench: apt knows no udev package" >&2; exit 77; }

debs=$cache/debs
mkdir -p "$debs"
# apt's sandbox user must be able to write where it downloads.
chmod 0777 "$debs"
(cd "$debs" && apt-get download -q "$image" "udev=$udev_version" \
    "libsystemd-shared=$udev_version") >&2 ||
    { echo "vbench: apt-get download of $image and udev failed" >&2; exit 77; }

rm -rf "$guest.tmp"
mkdir -p "$guest.tmp"
for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$guest.tmp"
done
# The host is merged-/usr: a real /bin in this upper layer would hide its
# /bin -> usr/bin link and everything behind it.
for dir in bin sbin lib lib64; do
    if [ -d "$guest.tmp/$dir" ] && [ ! -L "$guest.tmp/$dir" ]; then
        mkdir -p "$guest.tmp/usr/$dir"
        cp -a "$guest.tmp/$dir/." "$guest.tmp/usr/$dir/"
        rm -rf "${guest:?}.tmp/$dir"
    fi
done
release=$(basename "$(ls -d "$guest.tmp"/usr/lib/modules/*)")
depmod -b "$guest.tmp/usr" "$release"
echo "$release" >"$guest.tmp/.release"
rm -rf "$guest"
mv "$guest.tmp" "$guest"
echo "$release"
