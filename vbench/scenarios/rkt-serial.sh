# rkt writes a firmware image into the Varnex serial reader behind the FT232R
# by its COM name, and the reader's loader holds exactly what rkt sent.
. "$(dirname "$0")/lib.sh"

write_image() {
    good_bench
    sample_image
    step "rkt ./fw.bin COM7 115200"
    as_operator rkt ./fw.bin COM7 115200 </dev/null ||
        fail "rkt failed; rkt.log:"$'\n'"$(cat /home/operator/rkt.log)"
}

outside_bench && prepare_bench
bench bench.station write_image
if outside_bench; then
    step "what the loader received"
    got=$out/write_image/ftdi-0.bin
    # The payload, 0xFF up to the last whole block, then the header.
    padding=$(($(stat -c %s "$got") - $(stat -c %s "$fw_image")))
    [ "$padding" -ge 0 ] && [ "$padding" -lt 1024 ] || fail "the loader holds $(stat -c %s "$got") bytes"
    (tail -c +4097 "$fw_image" && head -c "$padding" /dev/zero | tr '\0' '\377' &&
        head -c 4096 "$fw_image") >/tmp/expected
    cmp "$got" /tmp/expected ||
        fail "the loader behind the FT232R holds other bytes than rkt sent"
fi
