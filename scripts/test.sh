#!/usr/bin/env bash
# Builds the kit and runs the whole test suite twice: a plain build, then one
# with AddressSanitizer and UndefinedBehaviorSanitizer; in between, the
# Release build of the Debian packages, which must build without a warning
# and whose packages must pass their tests.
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
# analysis); building it here keeps the users' Release build building. It is
# the build the Debian packages come from (a Release build with Debian's
# hardening flags on top), so its package tests hold the packages to lintian
# and install them into a fresh Debian root.
bash scripts/build-debs.sh build-release -DKIT_WERROR=ON
(cd build-release && ctest --output-on-failure -L package)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-sanitize -DKIT_SANITIZE=ON
bash scripts/fuzz.sh
