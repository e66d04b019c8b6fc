# Sourced by every scenario (run as root inside the guest): the kit's
# programs run as the operator through as_operator; the bench itself (the
# USB emulator, dpkg) runs as root.
set -euo pipefail
out=/vbench-out
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "--- $*"; }
as_operator() { runuser -u operator -- env -C /home/operator HOME=/home/operator "$@"; }
# The kit from its packages, as a bench engineer installs it.
install_kit() {
    dpkg -s reader-kit >/dev/null 2>&1 && return 0
    dpkg -i "$VBENCH_DEBS"/*.deb || fail "dpkg -i of the kit's packages failed"
}
# The guest-side file list of an installed package, directories left out.
package_files() { dpkg -L "$1" | while read -r f; do [ -d "$f" ] || echo "$f"; done; }

# libccid's options; the bundle's Info.plist links here on Debian. The
# guest's copy is in its tmpfs overlay, the host's stays as it was.
ccid_plist=/etc/libccid_Info.plist

# Adds a USB reader (VID PID friendly name) to libccid's list, at the front
# of its three parallel arrays.
ccid_register() {
    awk -v vid="$1" -v pid="$2" -v name="$3" '
        { print }
        /<key>ifdVendorID<\/key>/ { want = vid }
        /<key>ifdProductID<\/key>/ { want = pid }
        /<key>ifdFriendlyName<\/key>/ { want = name }
        /<array>/ && want != "" { print "\t\t<string>" want "</string>"; want = "" }
    ' "$ccid_plist" >"$ccid_plist.new" && mv "$ccid_plist.new" "$ccid_plist"
}

# allowed|forbidden: bit 0x0001 of ifdDriverOptions, the CCID escape.
ccid_escape() {
    local value=0x0001
    [ "$1" = allowed ] || value=0x0000
    sed -i "/<key>ifdDriverOptions<\/key>/{n;s|<string>[^<]*</string>|<string>$value</string>|}" \
        "$ccid_plist"
}

# The system's pcscd, (re)started so that libccid reads its options again.
# It returns once its socket is ready.
restart_pcscd() {
    if [ -f /run/pcscd/pcscd.pid ]; then
        local pid
        pid=$(cat /run/pcscd/pcscd.pid)
        kill "$pid" 2>/dev/null && tail --pid="$pid" -f /dev/null
    fi
    pcscd || fail "pcscd did not start"
}

# Runs the function $2 of this scenario as root inside station-sim with the
# station file $1 (vbench/stations/), whose devices it plugs into vhci-hcd
# and pulls out when the function returns. The operator's programs inside
# see the bench as a bench PC sees it: the system's pcscd and port map, not
# station-sim's private ones. In the second pass VBENCH_STEP names the
# function to run; the scenario's other bench calls are then no-ops.
bench() {
    if [ -n "${VBENCH_STEP:-}" ]; then
        [ "$VBENCH_STEP" != "$2" ] || "$2"
        return
    fi
    local scenario
    scenario=$(readlink -f "$0")
    step "bench $1: $2"
    VBENCH_STEP=$2 station-sim --station "$VBENCH_DIR/stations/$1" --record "$out/record-$2" -- \
        env -u COM_PORT_DIR -u PCSCLITE_CSOCK_NAME -u READER_DRIVER_DIR bash "$scenario" ||
        fail "bench $1: $2 failed (status $?)"
}

# Waits until udev has made the adapter's by-id link and set up its node.
wait_port() { udevadm wait --timeout=30 "$1" || fail "no $1 after 30 s"; }

# Waits until the system's pcscd lists a reader per friendly name; prints them.
wait_readers() { "$VBENCH_BUILD/vbench/vbench-wait-readers" 30000 "$@" || fail "readers missing"; }
