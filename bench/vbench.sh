#!/usr/bin/env bash
# Figures of the virtual bench: one boot running the named scenarios (by
# default the install and the rkt download at both latency timers), then
# where the time went. Not a test: it measures, it never judges.
# Usage: bench/vbench.sh BUILD_DIR [SCENARIO...]
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
build=$(readlink -f "$1")
shift
[ $# -gt 0 ] || set -- install-purge rkt-latency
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
[ ! -f "$out/figures" ] || sed 's/^/  /' "$out/figures"
