# Cables pulled out in the middle of the work: during the start-up scan,
# during a test (Varnex serial behind the FT232R, NFC serial behind the
# CDC-ACM bridge, NFC USB), during a USB reader's page 9 write, during a
# firmware download and during a LEGIC module's test. Nothing hangs or
# crashes, the verdict is FAIL and the log keeps whole lines; once the
# emulator plugs the device back in, the same COM name (or PC/SC reader) is
# found by a new scan and the test passes. The test records say which tests
# lost their reader and what they left on page 9; the emulator's record
# shows what the card really holds.
. "$(dirname "$0")/lib.sh"

# bench.station with the script lines $2... added to the first section of
# kind $1; prints the new file's path.
scripted_bench() {
    local kind=$1 file=/tmp/$1-$RANDOM.station
    shift
    awk -v kind="[$kind]" -v lines="$(printf '%s\n' "$@")" \
        '{ print } $0 == kind && !done { print lines; done = 1 }' \
        "$VBENCH_DIR/stations/bench.station" >"$file"
    echo "$file"
}

run_test() { operator_try 300 tavisto --run --kind "$1" --version 01.05 --steps fw,uid,wr; }

# The same kind passes again after the emulator put the device back.
passes_after_replug() {
    run_test "$1"
    [ "$status" = 0 ] || fail "no pass after the re-plug"
    expect "$output" "$2"
}

pulled_out_mid_scan() {
    good_bench
    run_test varnex-serial
    [ "$status" = 2 ] || fail "a scan whose reader went away tested something (status $status)"
    wait_ports "$ftdi_port"
    passes_after_replug varnex-serial "Port: COM7: 115200-8-N-1"
}

pulled_out_mid_test() {
    good_bench
    run_test varnex-serial
    [ "$status" = 1 ] || fail "a test whose reader went away did not fail (status $status)"
    expect "$output" "Summary: FAIL"
    expect "$output" "Pulled out: FAIL"
    whole_log_lines
    wait_ports "$ftdi_port"
    passes_after_replug varnex-serial "Port: COM7: 115200-8-N-1"
    whole_log_lines
}

# A pull mid-test, once the test has begun on the card: FAIL, whole log
# lines, and the reader back on its COM name or in pcscd's list passes.
pulled_out_mid_nfc_usb_test() {
    good_bench
    run_test nfc-usb
    [ "$status" = 1 ] || fail "a test whose reader went away did not fail (status $status)"
    expect "$output" "Summary: FAIL"
    expect "$output" "Pulled out: FAIL"
    whole_log_lines
    wait_readers_gone "$nfc_usb" || fail "the reader pulled out stays in pcscd's list"
    wait_usb_readers
    passes_after_replug nfc-usb "PSN (hex): 5E6F7A8B"
    whole_log_lines
}

pulled_out_mid_nfc_serial_test() {
    good_bench
    run_test nfc-serial
    [ "$status" = 1 ] || fail "a test whose reader went away did not fail (status $status)"
    expect "$output" "Summary: FAIL"
    expect "$output" "Pulled out: FAIL"
    whole_log_lines
    wait_ports "$acm_port"
    passes_after_replug nfc-serial "Port: COM8: 9600-8-N-1"
    whole_log_lines
}

pulled_out_mid_page9_write() {
    good_bench
    local original after
    original=$(page9 "$varnex_name")
    run_test varnex-usb
    [ "$status" = 1 ] || fail "a test whose reader went away did not fail (status $status)"
    expect "$output" "Write & Read: FAIL"
    expect "$output" "Pulled out: FAIL"
    whole_log_lines
    # The reader pulled out leaves pcscd's list before its second self, on
    # the same name, arrives 2 s after the unplug.
    wait_readers_gone "$varnex_usb" ||
        fail "the reader pulled out stays in pcscd's list"
    wait_usb_readers
    # The card took the write before the cable went: it holds the test's
    # bytes now, whatever the verdict said about it.
    after=$(page9 "$varnex_name")
    echo "page 9: $original before the test, $after after the interrupted write"
    [ "$after" != "$original" ] || fail "page 9 unchanged: the unplug came before the write"
    passes_after_replug varnex-usb "PSN (hex): 12AB34CD"
    echo "page 9 after the next test: $(page9 "$varnex_name")"
}

# Outside the bench, from the emulator's record: page 9 as the pulled test's
# record says it left it, and the card's own bytes back after the next test,
# not the pattern that test found there.
page9_after_pull_mid_write() {
    local step=pulled_out_mid_page9_write original at_pull pulled next page9 left
    original=$(card_page $step pcsc-0 start 9)
    # The pull came at the card's first page 9 write (usb-events.log), so
    # the card held that write's bytes when the pulled test ended.
    expect "$(cat "$out/$step/usb-events.log")" \
        "pulled out: at the APDU FF D6 00 09 04 31 32 33 34, after the card took it"
    at_pull=$(card_writes $step pcsc-0 9 | head -1)
    pulled=$(record $step 2)
    next=$(record $step 1)
    page9=$(json_value "$pulled" page9)
    echo "pulled test: page9 $page9; the card held $at_pull (its own bytes $original)"
    [ "$(json_value "$page9" saved)" = "\"$original\"" ] ||
        fail "the pulled test's record saved other bytes than the page's $original: $page9"
    left=$(json_value "$page9" left)
    case $left in
    '"pattern"') [ "$at_pull" = 31323334 ] || fail "the record says the pattern, the card held $at_pull" ;;
    '"saved"') [ "$at_pull" = "$original" ] || fail "the record says saved, the card held $at_pull" ;;
    '"unknown"') ;;
    *) fail "page9.left of the pulled test is $left" ;;
    esac
    page9=$(json_value "$next" page9)
    echo "next test: page9 $page9; page 9 written $(card_writes $step pcsc-0 9 | tr '\n' ' ')"
    [ "$(json_value "$page9" saved)" = "\"$original\"" ] && [ "$(json_value "$page9" left)" = '"saved"' ] &&
        [ "$(json_value "$page9" fromEarlierTest)" = true ] ||
        fail "the next test did not restore the bytes kept from the pulled one: $page9"
    [ "$(card_writes $step pcsc-0 9 | tail -1)" = "$original" ] &&
        [ "$(card_page $step pcsc-0 end 9)" = "$original" ] ||
        fail "page 9 ends the step as $(card_page $step pcsc-0 end 9), not the card's own $original"
}

pulled_out_mid_download() {
    good_bench
    sample_image
    operator_try 300 rkt ./fw.bin COM7 115200 </dev/null
    [ "$status" = 1 ] || fail "a download whose reader went away did not fail (status $status)"
    expect "$(cat /home/operator/rkt.log)" "Downloading firmware... FAILED"
    wait_ports "$ftdi_port"
    # The reader is powered through the adapter's cable: back at power-up,
    # it takes the whole download again on the same COM name.
    operator_try 300 rkt ./fw.bin COM7 115200 </dev/null
    [ "$status" = 0 ] || fail "rkt did not pass after the re-plug"
}

# rkt over the CDC-ACM bridge by its COM name; a LEGIC module behind an
# FT232R of its own (COM1, so that the scan's LEGIC pass, which stops at the
# first Varnex or NFC reader, reaches it first) found by the scan and passing,
# pulled out at its next test's UID, and passing again after the re-plug.
legic_and_acm() {
    local legic_port=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_LEGIC001-if00-port0
    wait_ports "$legic_port" "$acm_port"
    as_operator com-ports assign COM1 "$legic_port" >/dev/null
    as_operator com-ports assign COM8 "$acm_port" >/dev/null
    sample_image
    step "rkt ./fw.bin COM8 115200 (CDC-ACM)"
    operator_try 300 rkt ./fw.bin COM8 115200 </dev/null
    [ "$status" = 0 ] || fail "rkt over the CDC-ACM bridge failed; rkt.log:"$'\n'"$(cat /home/operator/rkt.log)"
    # A LEGIC module's test has no version to compare and no steps to tick.
    local legic=(tavisto --run --kind legic-serial)
    step "tavisto --run --kind legic-serial"
    operator_try 300 "${legic[@]}"
    [ "$status" = 0 ] || fail "the LEGIC module's test did not pass (status $status)"
    expect "$output" "Port: COM1: 115200"
    step "the same, pulled out at the UID"
    operator_try 300 "${legic[@]}"
    [ "$status" = 1 ] || fail "a test whose module went away did not fail (status $status)"
    expect "$output" "Summary: FAIL"
    expect "$output" "Pulled out: FAIL"
    whole_log_lines
    wait_ports "$legic_port"
    step "the same after the re-plug"
    operator_try 300 "${legic[@]}"
    [ "$status" = 0 ] || fail "no pass after the re-plug"
    expect "$output" "Port: COM1: 115200"
    whole_log_lines
    # The later steps of this boot find COM1 where it was.
    as_operator com-ports unassign COM1 >/dev/null
}

# Bytes from the host to the FT232R: 5 falls in the sweep's first probe; 60
# after the firmware version and the UID, before the page 9 write is
# answered; 8000 in the middle of a 20 kB download. The NFC USB reader goes
# at its test's UID, the NFC serial reader at the read of page 9 that comes
# before the write.
outside_bench && prepare_bench
bench "$(scripted_bench varnex-serial "unplug = after-bytes 5" "replug = after 2000")" pulled_out_mid_scan
bench "$(scripted_bench varnex-serial "unplug = after-bytes 60" "replug = after 2000")" pulled_out_mid_test
bench "$(scripted_bench nfc-usb "unplug = apdu FFCA" "replug = after 2000")" pulled_out_mid_nfc_usb_test
bench "$(scripted_bench nfc-serial "unplug = command ReadPage" "replug = after 2000")" pulled_out_mid_nfc_serial_test
bench "$(scripted_bench varnex-usb "unplug = apdu FFD60009" "replug = after 2000")" pulled_out_mid_page9_write
bench "$(scripted_bench varnex-serial "unplug = after-bytes 8000" "replug = after 2000")" pulled_out_mid_download
bench acm-legic.station legic_and_acm
if outside_bench; then
    step "what each pull left on the card, from the emulator's side"
    # Pulled before anything was written, then one passing test.
    page9_restored pulled_out_mid_nfc_usb_test 1 pcsc-1
    page9_restored pulled_out_mid_nfc_serial_test 1 acm-1
    expect "$(cat "$out/pulled_out_mid_nfc_usb_test/usb-events.log")" "pulled out: at the APDU FF CA"
    for pulled in pulled_out_mid_nfc_usb_test pulled_out_mid_nfc_serial_test; do
        [ "$(json_value "$(record $pulled 2)" page9)" = null ] ||
            fail "$pulled: the test pulled before page 9 was read has a page9 in its record"
    done
    page9_after_pull_mid_write
    step "the records say which tests lost their reader"
    for pulled in pulled_out_mid_test pulled_out_mid_nfc_usb_test pulled_out_mid_nfc_serial_test \
        pulled_out_mid_page9_write legic_and_acm; do
        pull_recorded $pulled
    done
    step "what rkt sent over the CDC-ACM bridge"
    loader_holds_image "$out/legic_and_acm/acm-1.bin"
fi
