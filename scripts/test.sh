#!/usr/bin/env bash
# Builds the kit and runs the whole test suite twice: a plain build, then one
# with AddressSanitizer and UndefinedBehaviorSanitizer; in between, a Release
# build that must build without a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIT_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_suite build
# An optimised build warns where a debug build does not (GCC's -O2 flow
# analysis); building it here keeps the users' Release build building.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_WERROR=ON
cmake --build build-release -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-sanitize -DKIT_SANITIZE=ON
bash scripts/fuzz.sh
