#!/usr/bin/env bash
# Figures of the virtual bench: one boot running the named scenarios (by
# default those of the ctest groups that pass on every tree, and rkt's
# download at both latency timers), then where the time went. Not a test: it
# measures, it never judges.
# Usage: bench/vbench.sh BUILD_DIR [SCENARIO...]
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
build=$(readlink -f "$1")
shift
[ $# -gt 0 ] || set -- check test-readers rkt-serial unplug rkt-latency line
out=$build/vbench/figures
"$here/../vbench/run.sh" "$build" "$out" "$@" || true

# times: "<event> <guest clock s> <host clock s>" lines, then the host's
# "wall <ms>ms <start s>". Host seconds (the guest's RTC) are whole seconds.
awk '
    $1 == "booted" { booted = $3 }
    $1 == "udev-settled" { settled = $3 }
    $1 ~ /^start:/ { start[substr($1, 7)] = $3 }
    $1 ~ /^end:/ { name = substr($1, 5); order[++n] = name; end[name] = $3 }
    $1 == "wall" { wall = $2 / 1000; began = $3 }
    END {
        printf "%-44s %5d s\n", "qemu started to the guest init", booted - began
        printf "%-44s %5d s\n", "udev settled, vhci-hcd loaded", settled - booted
        for (i = 1; i <= n; i++)
            printf "%-44s %5d s\n", "scenario " order[i], end[order[i]] - start[order[i]]
        printf "%-44s %5.0f s\n", "qemu wall time in all", wall
    }' "$out/times"
# Lines the scenarios measured themselves, "<what> <value>".
[ -f "$out/figures" ] || exit 0
sed 's/^/  /' "$out/figures"
awk '/low-latency/ { low += $(NF - 1); nlow++ } /16ms-timer/ { slow += $(NF - 1); nslow++ }
     END { if (nlow && nslow) printf "  16 ms timer / low latency: %.2f\n", (slow / nslow) / (low / nlow) }' \
    "$out/figures"
# Line mode: how long a reader waits for its verdict beyond its test's own time.
awk '/^line reader/ { road = ($4 ~ /usb/) ? "USB" : "serial"; beyond[road] += $(NF - 1); n[road]++;
                      ratio[road] += $(NF - 9) / $(NF - 6) }
     END { for (r in n) printf "  line mode, %s readers: %.2f s beyond the test on average, plug-to-verdict / test %.2f\n",
                               r, beyond[r] / n[r], ratio[r] / n[r] }' "$out/figures"
