# Cables pulled out in the middle of the work: during the start-up scan,
# during a serial reader's test, during a USB reader's page 9 write and during
# a firmware download. Nothing hangs or crashes, the verdict is FAIL and the
# log keeps whole lines; once the emulator plugs the device back in, the same
# COM name (or PC/SC reader) is found by a new scan and the test passes.
. "$(dirname "$0")/lib.sh"

# bench.station with the script lines $2... added to the first section of
# kind $1; prints the new file's path.
scripted_bench() {
    local kind=$1 file=/tmp/$1-$RANDOM.station
    shift
    awk -v kind="[$kind]" -v lines="$(printf '%s\n' "$@")" \
        '{ print } $0 == kind { print lines }' "$VBENCH_DIR/stations/bench.station" >"$file"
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
    whole_log_lines
    wait_ports "$ftdi_port"
    passes_after_replug varnex-serial "Port: COM7: 115200-8-N-1"
    whole_log_lines
}

pulled_out_mid_page9_write() {
    good_bench
    local original after
    original=$(page9 "$varnex_name")
    run_test varnex-usb
    [ "$status" = 1 ] || fail "a test whose reader went away did not fail (status $status)"
    expect "$output" "Write & Read: FAIL"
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

# Bytes from the host to the FT232R: 5 falls in the sweep's first probe; 60
# after the firmware version and the UID, before the page 9 write is
# answered; 8000 in the middle of a 20 kB download.
outside_bench && prepare_bench
bench "$(scripted_bench varnex-serial "unplug = after-bytes 5" "replug = after 2000")" pulled_out_mid_scan
bench "$(scripted_bench varnex-serial "unplug = after-bytes 60" "replug = after 2000")" pulled_out_mid_test
bench "$(scripted_bench varnex-usb "unplug = apdu FFD60009" "replug = after 2000")" pulled_out_mid_page9_write
bench "$(scripted_bench varnex-serial "unplug = after-bytes 8000" "replug = after 2000")" pulled_out_mid_download
