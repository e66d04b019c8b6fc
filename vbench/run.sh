#!/usr/bin/env bash
# Boots the virtual bench once and runs the named scenarios in it, with the
# kit installed from the packages of a build tree.
# Usage: run.sh BUILD_DIR OUT_DIR SCENARIO...
# OUT_DIR gets console.log (the guest's console), install.log, times and
# <scenario>.log / .rc. Exit 0 when every scenario passed, 77 when the bench
# cannot run here (what is missing is printed), 1 otherwise.
# VBENCH_CACHE: where the kernel and guest packages are kept
# (default $XDG_CACHE_HOME/reader-kit/vbench); VBENCH_ICOUNT: below.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
build=$(readlink -f "$1")
out=$(readlink -m "$2")
shift 2
cache=${VBENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/reader-kit/vbench}

qemu=$(command -v qemu-system-x86_64) || { echo "vbench: qemu-system-x86_64 is missing (package qemu-system-x86)"; exit 77; }
# Each step exits 77 when something it needs is missing here, after saying
# what. Benches started together fetch once, one after the other.
mkdir -p "$cache"
release=$(flock "$cache" "$here/fetch.sh" "$cache") && flock "$cache" "$here/initramfs.sh" "$cache" ||
    exit $?

rm -rf "$out"
mkdir -p "$out/debs"
"${VBENCH_CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$out/debs" >"$out/cpack.log" 2>&1 ||
    { echo "vbench: cpack failed, see $out/cpack.log"; exit 1; }
cat >"$out/job.env" <<JOB
VBENCH_DIR=$here
VBENCH_BUILD=$build
VBENCH_DEBS=/vbench-out/debs
VBENCH_OUT=$out
VBENCH_SCENARIOS="$*"
JOB

share() { echo "local,path=$1,mount_tag=$2,security_model=none,multidevs=remap$3"; }
# The guest's clock counts its own instructions while it runs (1 ns each):
# a host busy with other work then stalls the guest without expiring the
# kit's time limits inside it, as rkt's 666 ms wait for an acknowledge
# did under load. VBENCH_ICOUNT= (empty) runs it on the host's clock.
icount=${VBENCH_ICOUNT-shift=0}
started=$(date +%s%N)
# A guest that never powers off is a failure, not a hang of the suite.
timeout --foreground 900 "$qemu" -accel tcg ${icount:+-icount "$icount"} -M pc -smp 1 -m 1024 -nodefaults -no-reboot \
    -display none -serial "file:$out/console.log" -nic none \
    -kernel "$cache/guest/boot/vmlinuz-$release" -initrd "$cache/initramfs.gz" \
    -append "console=ttyS0 panic=-1 loglevel=4 vbench_init=$here/guest-init.sh" \
    -virtfs "$(share / hostroot ,readonly=on)" \
    -virtfs "$(share "$cache/guest" guest ,readonly=on)" \
    -virtfs "$(share "$out" out "")" || echo "vbench: qemu ended with status $?"
echo "wall $((($(date +%s%N) - started) / 1000000))ms $((started / 1000000000))" >>"$out/times"

status=0
for scenario in "$@"; do
    rc=$(cat "$out/$scenario.rc" 2>/dev/null || echo "none")
    if [ "$rc" = 0 ]; then
        echo "vbench: $scenario passed"
    else
        echo "vbench: $scenario FAILED (status $rc); its output:"
        sed 's/^/    /' "$out/$scenario.log" 2>/dev/null || true
        status=1
    fi
done
[ $status = 0 ] || echo "vbench: the guest's console is $out/console.log"
exit $status
