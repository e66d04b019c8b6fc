#!/usr/bin/env bash
# The kit's main job on the default simulated station: a reader scan and a test
# of every reader kind it holds (results and test log lines printed), then rkt
# writing a sample image over USB and over the serial port. With a display it
# offers to open the Tavisto window on the same kind of station.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/install-deps.sh"

build="$repo/build-demo"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavisto rkt station-sim make-sample-image

work=$(mktemp -d "${TMPDIR:-/tmp}/reader-kit-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
# rkt keeps its log beside the program: a copy of its own keeps the demo's apart.
cp "$build/rkt/rkt" "$build/rkt/make-sample-image" "$build/ui/tavisto" "$work/"
cd "$work"
./make-sample-image --usb usb.bin
./make-sample-image --serial serial.bin

# Runs inside the station: every command sees its private pcscd, COM ports and
# USB driver interfaces.
inside=$(cat <<'INSIDE'
set -u
status=0
echo "== The simulated station"
echo "Serial ports: $(ls "$COM_PORT_DIR" | tr '\n' ' ')"
echo "Private pcscd: $PCSCLITE_CSOCK_NAME"
echo "USB driver interfaces: $READER_DRIVER_DIR"
# Each kind with the steps its window offers: the NFC serial reader reads its
# UID in any case, a LEGIC module has no firmware version and no page test.
while read -r kind options; do
    echo
    echo "== Tavisto: production test of the $kind reader"
    # shellcheck disable=SC2086
    ./tavisto --run --kind "$kind" $options || status=1
done <<'KINDS'
varnex-usb --version 01.05 --steps fw,uid,wr
nfc-usb --version 01.05 --steps fw,uid,wr
varnex-serial --version 01.05 --steps fw,uid,wr
nfc-serial --version 01.05 --steps fw,wr
legic-serial
KINDS
echo
echo "== LogQVO.txt"
cat LogQVO.txt; echo
echo
echo "== rkt: sample image over USB"
./rkt ./usb.bin </dev/null || status=1
echo
echo "== rkt: sample image over the serial port (COM3, 115200 baud)"
./rkt ./serial.bin COM3 115200 </dev/null || status=1
echo
echo "== rkt.log"
cat rkt.log
exit $status
INSIDE
)
status=0
"$build/sim/station/station-sim" -- bash -c "$inside" || status=$?
echo
if [ $status -eq 0 ]; then echo "Every reader kind was tested and both firmware downloads passed."; fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -t 0 ]; then
    read -r -p "Open the Tavisto window on the simulated station? [y/N] " answer
    case "$answer" in
    [yY]*) "$build/sim/station/station-sim" -- ./tavisto ;;
    esac
fi
exit $status
