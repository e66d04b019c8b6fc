# The kit's packages install on a booted Debian with their maintainer
# scripts and udev rule, its programs run as the operator, and a purge
# leaves nothing of them behind. An adapter plugged in before the install
# is marked for ModemManager to ignore once the install is done.
. "$(dirname "$0")/lib.sh"

install_and_purge() {
    wait_ports "$ftdi_port"
    ! mm_ignored "$ftdi_port" || fail "the adapter is marked ID_MM_DEVICE_IGNORE before the install"

    step "install"
    install_kit
    for program in tavisto rkt com-ports station-sim; do
        [ -x "/usr/bin/$program" ] || fail "/usr/bin/$program is not installed"
    done
    rule=/usr/lib/udev/rules.d/77-reader-kit-serial.rules
    [ -f "$rule" ] || fail "$rule is not installed"
    mm_ignored "$ftdi_port" ||
        fail "the adapter plugged in before the install is not marked ID_MM_DEVICE_IGNORE after it (does the postinst trigger udev?)"

    step "the operator runs the programs"
    as_operator tavisto --help >/dev/null || fail "tavisto --help as the operator"
    expect "$(as_operator com-ports)" "by-id:    $ftdi_port"

    step "purge"
    files=$( (package_files reader-kit; package_files reader-kit-sim) | sort)
    dpkg --purge reader-kit-sim reader-kit || fail "dpkg --purge failed"
    left=$(for f in $files; do [ ! -e "$f" ] || echo "$f"; done)
    [ -z "$left" ] || fail "left behind after purge: $left"
    [ ! -e /etc/reader-kit ] || fail "/etc/reader-kit left behind after purge"
    ! dpkg -s reader-kit >/dev/null 2>&1 || fail "dpkg still lists reader-kit"

    step "re-plugged after the purge, the adapter is no longer marked"
    pull_out
    wait_ports_gone "$ftdi_port"
    plug_in
    wait_ports "$ftdi_port"
    ! mm_ignored "$ftdi_port" || fail "the purged rule still marks the adapter"
    echo "installed and purged clean"
}

bench adapter.station install_and_purge
