# Line mode on the bench: ten readers plugged in one after another (serial
# readers behind FT232Rs, USB CCID readers), each tested as it arrives by
# tavisto --run --wait-for-reader and pulled out after its verdict; ten whole
# log lines and ten records, one per reader. Also the figures: plug-to-verdict
# against the test's own time, per reader (line-figures.txt).
. "$(dirname "$0")/lib.sh"

# The station file plugs reader n in at 25 * n seconds from this step's start.
plug_every=25

line_ten() {
    # station-sim's clock of plug-at, in seconds since the epoch.
    local t0=$STATION_SIM_START
    # The adapters' COM names, by the by-id links udev will make for them.
    local map=/home/operator/.config/reader-kit/com-ports n com=11
    as_operator mkdir -p /home/operator/.config/reader-kit
    for n in 01 03 05 07 09; do
        echo "COM$com /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_LINE$n-if00-port0"
        com=$((com + 1))
    done | as_operator tee "$map" >/dev/null
    local i psn
    for i in $(seq 1 10); do
        step "reader $i: tavisto --run --wait-for-reader"
        operator_try 120 tavisto --run --wait-for-reader --timeout 60 --version 01.05 --steps fw,uid,wr
        [ "$status" = 0 ] || fail "reader $i did not pass (status $status)"
        psn=$(printf '1000%04d' "$i")
        expect "$output" "PSN (hex): $psn"
        expect "$output" "Summary: PASS"
        # Only this reader is plugged in now: pulled out after its verdict.
        pull_out
        if [ $((i % 2)) = 1 ]; then
            wait_ports_gone "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_LINE$(printf %02d "$i")-if00-port0"
        fi
    done

    step "LogQVO.txt: ten whole lines, one per reader"
    local log=/home/operator/LogQVO.txt records=/home/operator/tavisto-records.jsonl
    whole_log_lines
    [ "$(grep -c $'\tPASS\t' "$log")" = 10 ] || fail "LogQVO.txt does not hold ten PASS lines:"$'\n'"$(cat "$log")"
    step "tavisto-records.jsonl: ten records, one per reader"
    [ "$(wc -l <"$records")" = 10 ] || fail "not ten records:"$'\n'"$(cat "$records")"
    for i in $(seq 1 10); do
        psn=$(printf '1000%04d' "$i")
        grep -q "\"psnHex\":\"$psn\"" "$records" || fail "no record of PSN $psn"
        grep -qF " $psn(h) / " "$log" || fail "no log line of PSN $psn"
    done

    step "plug-to-verdict against the test's own time"
    # start: the click of Start Test; end: the log line written after the
    # verdict; plugged: station-sim's start + 25 s * n.
    local line start end plugged
    {
        echo "reader	kind	plug-to-verdict/s	test/s	difference/s"
        while IFS= read -r line; do
            psn=$(sed -n 's/.*"psnHex":"\([0-9A-F]*\)".*/\1/p' <<<"$line")
            i=$((10#${psn:4}))
            start=$(date -d "$(sed -n 's/.*"start":"\([^"]*\)".*/\1/p' <<<"$line")" +%s.%N)
            end=$(date -d "$(sed -n 's/.*"end":"\([^"]*\)".*/\1/p' <<<"$line")" +%s.%N)
            plugged=$(awk -v t="$t0" -v n="$i" -v e="$plug_every" 'BEGIN { printf "%.3f", t + n * e }')
            awk -v i="$i" -v k="$(sed -n 's/.*"kind":"\([^"]*\)".*/\1/p' <<<"$line")" \
                -v p="$plugged" -v s="$start" -v e="$end" \
                'BEGIN { printf "%d\t%s\t%.2f\t%.2f\t%.2f\n", i, k, e - p, e - s, (e - p) - (e - s) }'
        done <"$records"
    } | tee "$out/line-figures.txt"
    # For bench/vbench.sh: "<what> <value> s" lines.
    awk -F '\t' 'NR > 1 { printf "line reader %d (%s): plug-to-verdict %s s, test %s s, beyond the test %s s\n",
                            $1, $2, $3, $4, $5 }' "$out/line-figures.txt" >>"$out/figures"
}

outside_bench && prepare_bench
bench line.station line_ten
