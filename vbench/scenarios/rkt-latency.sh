# Figures for bench/vbench.sh, not a test: rkt's serial download over the
# emulated FT232R with the driver's low-latency mode (latency timer 1 ms) and
# with that mode refused (the 16 ms timer ftdi_sio sets at probe), taken in
# turns on one bench. The lines go to /vbench-out/figures.
. "$(dirname "$0")/lib.sh"

download_both_ways() {
    good_bench
    sample_image
    local round mode start host ms
    for round in 1 2; do
        for mode in low-latency 16ms-timer; do
            local preload=()
            [ "$mode" = low-latency ] || preload=(LD_PRELOAD="$VBENCH_BUILD/bench/libno_low_latency.so")
            # The guest's clock, which the emulated chip's latency timer runs
            # on too; the host's in whole seconds beside it.
            start=$(date +%s%N)
            host=$(cat /sys/class/rtc/rtc0/since_epoch)
            as_operator env "${preload[@]}" rkt ./fw.bin COM7 115200 </dev/null >/dev/null ||
                fail "rkt failed ($mode)"
            ms=$((($(date +%s%N) - start) / 1000000))
            host=$(($(cat /sys/class/rtc/rtc0/since_epoch) - host))
            printf 'rkt download of fw.bin (%s bytes) over the FT232R, %-11s round %s: %3s s host, %6s ms\n' \
                "$(stat -c %s /home/operator/fw.bin)" "$mode" "$round" "$host" "$ms" | tee -a "$out/figures"
        done
    done
}

outside_bench && prepare_bench
bench bench.station download_both_ways
