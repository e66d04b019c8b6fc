# The whole test (firmware version, UID, page 9 written, read back and
# restored) passes as the operator runs it on each of the bench's four
# readers: two serial readers on their COM names behind the adapters, at
# their own baud rates, and both USB readers through libccid's USB driver.
# The emulator's record shows each card took the pattern and got its own
# bytes back.
. "$(dirname "$0")/lib.sh"

test_each_reader() {
    good_bench
    local kind result before=()
    # The USB readers' cards, seen through pcscd before any test.
    before[0]=$(page9 "$varnex_name")
    before[1]=$(page9 "$nfc_name")
    for kind in varnex-serial nfc-serial varnex-usb nfc-usb; do
        step "tavisto --run --kind $kind"
        result=$(as_operator tavisto --run --kind "$kind" --version 01.05 --steps fw,uid,wr) ||
            fail "the test of $kind did not pass:"$'\n'"$result"
        echo "$result"
        for field in "FW Version: PASS" "Get UID: PASS" "Write & Read: PASS" "Summary: PASS"; do
            expect "$result" "$field"
        done
        # Each reader by its PSN (the station file's defaults) and its road.
        case $kind in
        varnex-serial) expect "$result" "PSN (hex): 00A1B2C3" && expect "$result" "Port: COM7: 115200-8-N-1" ;;
        nfc-serial) expect "$result" "PSN (hex): 1A2B3C4D" && expect "$result" "Port: COM8: 9600-8-N-1" ;;
        varnex-usb) expect "$result" "PSN (hex): 12AB34CD" && expect "$result" "Port: CCID" ;;
        nfc-usb) expect "$result" "PSN (hex): 5E6F7A8B" ;;
        esac
    done
    step "page 9 of each USB reader's card is as it was"
    [ "$(page9 "$varnex_name")" = "${before[0]}" ] || fail "page 9 on $varnex_name not restored"
    [ "$(page9 "$nfc_name")" = "${before[1]}" ] || fail "page 9 on $nfc_name not restored"
    step "LogQVO.txt: one whole line per test"
    local log=/home/operator/LogQVO.txt
    [ "$(grep -c $'\tPASS\t' "$log")" = 4 ] || fail "LogQVO.txt does not hold four PASS lines:"$'\n'"$(cat "$log")"
}

outside_bench && prepare_bench
bench bench.station test_each_reader
if outside_bench; then
    step "page 9 of each card, from the emulator's side"
    # Varnex serial (FT232R), NFC serial (CDC-ACM), Varnex USB, NFC USB.
    page9_restored test_each_reader 1 ftdi-0 acm-1 pcsc-0 pcsc-1
fi
