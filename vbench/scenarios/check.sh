# A bench engineer's first hour: com-ports lists the adapters by their by-id
# paths and maps COM names to them; tavisto --check then names every reader
# road with no FAIL, and gives the right fix on a bench with an operator
# outside dialout or a CCID driver that forbids the escape.
. "$(dirname "$0")/lib.sh"

check_bench() {
    good_bench

    step "com-ports lists the adapters by their by-id paths and COM names"
    local listing
    listing=$(as_operator com-ports)
    expect "$listing" "by-id:    $ftdi_port"
    expect "$listing" "driver:   ftdi_sio"
    expect "$listing" "by-id:    $acm_port"
    expect "$listing" "driver:   cdc_acm"
    expect "$listing" "COM name: COM7"
    expect "$listing" "COM name: COM8"
    map=/home/operator/.config/reader-kit/com-ports

    step "tavisto --check on a good bench"
    local report
    report=$(as_operator tavisto --check) || fail "FAIL on a good bench:"$'\n'"$report"
    echo "$report"
    expect "$report" "ok   COM7: $ftdi_port (port map $map) opens, driver ftdi_sio, low-latency mode"
    expect "$report" "ok   COM8: $acm_port (port map $map) opens, driver cdc_acm, low-latency mode"
    expect "$report" "ok   reader \"$nfc_name\": NFC USB, PSN"
    expect "$report" "by CCID escape"
    expect "$report" "ok   reader \"$varnex_name\": Varnex Series USB, PSN"
    expect "$report" "by pseudo-APDUs through the card (shared mode)"

    step "an operator outside dialout"
    gpasswd --delete operator dialout
    report=$(as_operator tavisto --check) && fail "no FAIL for an operator outside dialout:"$'\n'"$report"
    echo "$report"
    expect "$report" "FAIL COM7: $ftdi_port (port map $map) does not open"
    expect "$report" "add the user to the group dialout"
    gpasswd --add operator dialout

    step "a CCID driver that forbids the escape"
    ccid_escape forbidden
    restart_pcscd
    wait_usb_readers
    report=$(as_operator tavisto --check) && fail "no FAIL for a forbidden escape:"$'\n'"$report"
    echo "$report"
    expect "$report" "FAIL reader \"$nfc_name\": an eight-zero reader whose CCID driver forbids"
    expect "$report" "ifdDriverOptions"
}

outside_bench && prepare_bench
bench bench.station check_bench
