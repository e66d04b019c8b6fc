#!/usr/bin/env bash
# Builds the Debian packages reader-kit and reader-kit-sim in DIR (default
# build-deb): a Release build with Debian's hardening flags and the prefix
# /usr (cmake/DebianBuild.cmake), then cpack. Further arguments go to cmake's
# configure step (CI adds -DKIT_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
[ $# -eq 0 ] || shift
cmake -S . -B "$dir" -G Ninja -C cmake/DebianBuild.cmake "$@"
cmake --build "$dir" -j "$(nproc)"
(cd "$dir" && cpack -G DEB)
