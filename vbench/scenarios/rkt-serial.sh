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
    loader_holds_image "$out/write_image/ftdi-0.bin"
fi
