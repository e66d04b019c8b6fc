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

# times: "<event> <guest uptime in s>" lines and the host's "wall <ms>ms".
awk '
    $1 == "booted" { printf "%-44s %7.1f s\n", "kernel start to the guest init (guest clock)", $2; boot = $2 }
    $1 == "udev-settled" { printf "%-44s %7.1f s\n", "udev settled, vhci-hcd loaded", $2 - boot }
    $1 ~ /^start:/ { start[substr($1, 7)] = $2 }
    $1 ~ /^end:/ { name = substr($1, 5); printf "%-44s %7.1f s\n", "scenario " name, $2 - start[name] }
    $1 == "wall" { printf "%-44s %7.1f s\n", "qemu wall time in all (host clock)", $2 / 1000 }
' "$out/times"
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
