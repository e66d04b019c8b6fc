#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang, ASan and UBSan, and runs
# each for SECONDS (default 20) over a copy of its seed corpus and its
# regression inputs; the tree's corpora are never written. Fails when any
# harness finds a crash, a leak, a time-out or a broken invariant, and names
# the input that shows it.
#   scripts/fuzz.sh [SECONDS]          all harnesses
#   FUZZ_ONLY=NfcFrame scripts/fuzz.sh 600     one harness, longer
# The build goes to build-fuzz, or to $FUZZ_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${FUZZ_BUILD_DIR:-build-fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKIT_FUZZ=ON -DKIT_WERROR=ON
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/kit-fuzz-XXXXXX")
failed=()
ran=0
for harness in "$build"/fuzz/fuzz_*; do
    name=${harness##*/fuzz_}
    [ -z "${FUZZ_ONLY:-}" ] || [ "$name" = "$FUZZ_ONLY" ] || continue
    if [ ! -d "fuzz/corpus/$name" ]; then
        echo "fuzz: $name has no seed corpus in fuzz/corpus/$name" >&2
        failed+=("$name")
        continue
    fi
    mkdir -p "$work/$name/corpus"
    cp fuzz/corpus/"$name"/* "$work/$name/corpus/"
    if [ -d "fuzz/regressions/$name" ]; then
        cp fuzz/regressions/"$name"/* "$work/$name/corpus/"
    fi
    echo "fuzz: $name for ${seconds} s"
    ran=$((ran + 1))
    # A single input that takes 10 s is a hang: none of these parsers waits.
    if "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/$name/" "$work/$name/corpus" >"$work/$name/log" 2>&1; then
        grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$name/log" | tail -n 1 || true
    else
        tail -n 40 "$work/$name/log" >&2
        for input in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* \
            "$work/$name"/oom-*; do
            [ -e "$input" ] || continue
            echo "fuzz: $name failed on $input" >&2
            echo "      reproduce: $harness $input" >&2
            echo "      keep it:   cp $input fuzz/regressions/$name/<what-it-was>" >&2
        done
        failed+=("$name")
    fi
done

if [ "$ran" -eq 0 ]; then
    echo "fuzz: no harness ran${FUZZ_ONLY:+ (none is called $FUZZ_ONLY)}" >&2
    failed+=(none)
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: FAILED: ${failed[*]} (inputs and logs in $work)" >&2
    exit 1
fi
rm -rf "$work"
echo "fuzz: every harness ran ${seconds} s without a finding"
