# Sourced by every scenario (run as root inside the guest): the kit's
# programs run as the operator through as_operator; the bench itself (the
# USB emulator, dpkg) runs as root.
set -euo pipefail
out=/vbench-out
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "--- $*"; }
as_operator() { runuser -u operator -- env -C /home/operator HOME=/home/operator "$@"; }
# The kit from its packages, as a bench engineer installs it.
install_kit() {
    dpkg -s reader-kit >/dev/null 2>&1 && return 0
    dpkg -i "$VBENCH_DEBS"/*.deb || fail "dpkg -i of the kit's packages failed"
}
# The guest-side file list of an installed package, directories left out.
package_files() { dpkg -L "$1" | while read -r f; do [ -d "$f" ] || echo "$f"; done; }
