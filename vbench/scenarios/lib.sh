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
# of its three parallel arrays, once.
ccid_register() {
    ! grep -q "<string>$3</string>" "$ccid_plist" || return 0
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
        # pcscd writes its pid with a NUL after it.
        pid=$(tr -d '\0' </run/pcscd/pcscd.pid)
        kill "$pid" 2>/dev/null && tail --pid="$pid" -f /dev/null
    fi
    pcscd ${VBENCH_PCSCD_DEBUG:+--debug} || fail "pcscd did not start"
}

# Runs the function $2 of this scenario as root inside station-sim with the
# station file $1 (a name in vbench/stations/, or a path), whose devices it plugs into vhci-hcd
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
    # The bench's hardware is the build tree's station-sim, so that it can
    # be there before the kit is installed.
    local station=$1
    [[ $station == /* ]] || station=$VBENCH_DIR/stations/$1
    local status=0
    VBENCH_STEP=$2 "$VBENCH_BUILD/sim/station/station-sim" --station "$station" --record "$out/$2" -- \
        env -u COM_PORT_DIR -u PCSCLITE_CSOCK_NAME -u READER_DRIVER_DIR bash "$scenario" ||
        status=$?
    # What the operator's programs wrote, beside what the emulator recorded.
    local file
    for file in LogQVO.txt tavisto-records.jsonl rkt.log; do
        [ ! -f "/home/operator/$file" ] || cp "/home/operator/$file" "$out/$2/"
    done
    [ "$status" = 0 ] || fail "bench $1: $2 failed (status $status); see $VBENCH_OUT/$2/"
    # The next bench's readers have the same names: these must be gone first.
    [ ! -S /run/pcscd/pcscd.comm ] ||
        wait_readers_gone "$nfc_usb" "$varnex_usb" ||
        fail "the bench's USB readers did not leave pcscd's list"
}

# The by-id links udev makes for the bench's adapters (their USB serial
# numbers are the emulator's defaults).
ftdi_port=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_RKIT0001-if00-port0
acm_port=/dev/serial/by-id/usb-Reader_Kit_Reader_Kit_CDC-ACM_serial_bridge_RKIT0002-if00
# The PC/SC names libccid gives the bench's USB readers: the friendly name
# ccid_register gave it and the USB serial number.
nfc_usb="NFC USB Reader (00000000)"
varnex_usb="Varnex Series USB Reader (VX2026A1)"
usb_readers() {
    ccid_register 0x1209 0x0001 "NFC USB Reader"
    ccid_register 0x1209 0x0002 "Varnex Series USB Reader"
}

# True in the scenario's own pass, false inside station-sim.
outside_bench() { [ -z "${VBENCH_STEP:-}" ]; }

# Waits until udev has set up each node or link (a by-id link is made a few
# seconds after the adapter is attached).
wait_ports() { udevadm wait --timeout=30 "$@" || fail "no $* after 30 s"; }
wait_ports_gone() { udevadm wait --removed --timeout=30 "$@" || fail "$* still there after 30 s"; }

# Inside bench: station-sim pulls every emulated device out on SIGUSR1 and
# plugs it back in on SIGUSR2; it is this shell's parent.
pull_out() { kill -USR1 "$PPID"; }
plug_in() { kill -USR2 "$PPID"; }

# udev's mark that keeps ModemManager off a port, as udev has it now.
mm_ignored() { udevadm info --query=property "$1" | grep -qx ID_MM_DEVICE_IGNORE=1; }

# Waits until the system's pcscd lists a reader per friendly name; prints
# their PC/SC names in the same order.
wait_readers() { as_operator "$VBENCH_BUILD/vbench/vbench-wait-readers" 30000 "$@" || fail "readers missing"; }
# Waits until the system's pcscd lists no reader of those friendly names.
wait_readers_gone() { as_operator "$VBENCH_BUILD/vbench/vbench-wait-readers" --gone 30000 "$@"; }
# Waits for both USB readers and their cards, and sets nfc_name and varnex_name to their PC/SC
# names (" 00 00" or " 01 00", in the order pcscd met them).
wait_usb_readers() {
    local names
    names=$(wait_readers "$nfc_usb" "$varnex_usb")
    nfc_name=$(sed -n 1p <<<"$names")
    varnex_name=$(sed -n 2p <<<"$names")
}

# Outside the bench: the kit installed, both USB readers known to libccid
# with the escape allowed, and pcscd running before any device arrives, so
# the USB readers come through its hot-plug as on a bench PC.
prepare_bench() {
    install_kit
    usb_readers
    ccid_escape allowed
    restart_pcscd
}

# Inside the bench: every device set up by udev and pcscd, and the adapters
# mapped: COM7 the FT232R, COM8 the CDC-ACM bridge.
good_bench() {
    wait_ports "$ftdi_port" "$acm_port"
    wait_usb_readers
    as_operator com-ports assign COM7 "$ftdi_port" >/dev/null
    as_operator com-ports assign COM8 "$acm_port" >/dev/null
}

# The firmware image rkt writes: one for the serial loader, in the
# operator's home.
fw_image=/home/operator/fw.bin
sample_image() { as_operator "$VBENCH_BUILD/rkt/make-sample-image" --serial "$fw_image"; }

# Page 9 of the card on the PC/SC reader $1, read through pcscd, in hex.
page9() { as_operator "$VBENCH_BUILD/vbench/vbench-read-page" "$1" 9 || fail "page 9 of $1 unreadable"; }

# What the emulator says of a card after a bench step (station-sim's
# cards.txt, written when the step's function has returned, so these belong
# to the scenario's own pass): card_page STEP WHERE start|end N prints page N
# of the card at WHERE (ftdi-0, acm-1, pcsc-0... in the station file's order)
# as the step began or ended; card_writes STEP WHERE N prints the bytes each
# write to page N put there, in order, one a line.
card_page() {
    local cards=$out/$1/cards.txt
    [ -f "$cards" ] || fail "no cards.txt in $VBENCH_OUT/$1/"
    awk -v where="$2" -v when="$3" -v page="$4" '$1 == where && $2 == when { print $(4 + page) }' "$cards"
}
card_writes() { awk -v where="$2" -v page="$3" '$1 == where && $2 == "write" && $3 == page { print $4 }' "$out/$1/cards.txt"; }

# Page 9 of each card named, from the emulator's side: the test's pattern
# went onto it and then the page's own bytes, as many times as $2 says (the
# passing tests of that card in the step), and the card ends the step with
# the bytes it began with.
page9_restored() {
    local step=$1 times=$2 where start writes expected
    shift 2
    for where in "$@"; do
        start=$(card_page "$step" "$where" start 9)
        [ -n "$start" ] || fail "$step: no card $where in the emulator's record"
        writes=$(card_writes "$step" "$where" 9 | tr '\n' ' ')
        expected=$(for _ in $(seq "$times"); do printf '31323334 %s ' "$start"; done)
        echo "$step: page 9 of the card at $where: $start, written $writes"
        [ "$writes" = "$expected" ] || fail "$step: page 9 of the card at $where took \"$writes\", not \"$expected\""
        [ "$(card_page "$step" "$where" end 9)" = "$start" ] ||
            fail "$step: page 9 of the card at $where ends as $(card_page "$step" "$where" end 9), not $start"
    done
}

# The operator's test records (tavisto-records.jsonl, one compact JSON
# object a line) as the bench step $1 left them: record STEP N prints the
# N-th from the end.
record() { tail -n "$2" "$out/$1/tavisto-records.jsonl" | head -1; }
# json_value JSON KEY: the value of KEY as written (a string with its
# quotes, true, false, null, a number or a flat object) in compact JSON
# where KEY appears once.
json_value() { sed -n "s/.*\"$2\":\(\"[^\"]*\"\|true\|false\|null\|-\?[0-9.]\+\|{[^{}]*}\).*/\1/p" <<<"$1"; }

# The step $1 pulled its reader out in its last test but one and then
# passed: the records say so.
pull_recorded() {
    local pulled next
    pulled=$(record "$1" 2)
    next=$(record "$1" 1)
    [ "$(json_value "$pulled" removed)" = true ] || fail "$1: the pulled test's record does not say removed: $pulled"
    [ "$(json_value "$next" removed)" = false ] || fail "$1: the passing test's record says removed: $next"
}

# The loader's record $1 holds what rkt sent of $fw_image: the payload, 0xFF
# up to the last whole block, then the header.
loader_holds_image() {
    local got=$1 padding
    padding=$(($(stat -c %s "$got") - $(stat -c %s "$fw_image")))
    [ "$padding" -ge 0 ] && [ "$padding" -lt 1024 ] || fail "the loader holds $(stat -c %s "$got") bytes"
    (tail -c +4097 "$fw_image" && head -c "$padding" /dev/zero | tr '\0' '\377' &&
        head -c 4096 "$fw_image") >/tmp/expected
    cmp "$got" /tmp/expected || fail "the loader's $got holds other bytes than rkt sent"
}

# expect TEXT WORDS: TEXT holds WORDS as they stand.
expect() { grep -qF -- "$2" <<<"$1" || fail "expected \"$2\" in:"$'\n'"$1"; }

# Runs the operator's command with a hang limit (seconds, then the command)
# and shows its output; sets $output (standard output) and $status. A crash
# (a signal) or a hang fails the scenario.
operator_try() {
    status=0
    as_operator timeout --kill-after=10 "$@" >/tmp/operator-output || status=$?
    output=$(cat /tmp/operator-output)
    echo "$output"
    [ "$status" -ne 124 ] && [ "$status" -lt 128 ] || fail "$2 hung or crashed (status $status)"
}

# LogQVO.txt holds whole records only: after its header line and a blank
# one, records of six fields, CR LF between them.
whole_log_lines() {
    awk 'BEGIN { RS = "\r\n"; FS = "\t" }
         NR == 1 && /^\(This log contains the fields/ { next }
         NR == 2 && $0 == "" { next }
         NF != 6 { bad = 1; print "not a whole record: " $0 }
         END { exit bad }' /home/operator/LogQVO.txt || fail "LogQVO.txt holds a broken line"
}
