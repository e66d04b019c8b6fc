#!/usr/bin/env bash
# Builds the guest's initramfs: busybox, the modules that reach the host's
# root over virtio-9p and stack the overlay, and initramfs-init as /init.
# Usage: initramfs.sh CACHE_DIR   (after fetch.sh); writes CACHE_DIR/initramfs.gz
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
cache=$1
release=$(cat "$cache/guest/.release")
busybox=$(command -v busybox) || { echo "vbench: busybox is missing" >&2; exit 77; }
out=$cache/initramfs.gz
[ "$out" -nt "$here/initramfs-init" ] && [ "$out" -nt "$here/initramfs.sh" ] &&
    [ "$out" -nt "$cache/guest/.release" ] && exit 0

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,modules,host,guest,out,layers,newroot}
cp "$busybox" "$root/bin/busybox"
cp "$here/initramfs-init" "$root/init"
# The order is the modules' dependency order: busybox insmod resolves none,
# so /init loads them as modules/order lists them.
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
    netfs fscache 9pnet 9pnet_virtio 9p overlay; do
    cp "$(find "$cache/guest/usr/lib/modules/$release" -name "$module.ko")" "$root/modules/"
    echo "$module" >>"$root/modules/order"
done
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$out.tmp"
mv "$out.tmp" "$out"
