# The kit's packages install on a booted Debian with their maintainer
# scripts and udev rule, its programs run as the operator, and a purge
# leaves nothing of them behind.
. "$(dirname "$0")/lib.sh"

step "install"
install_kit
for program in tavisto rkt com-ports; do
    [ -x "/usr/bin/$program" ] || fail "/usr/bin/$program is not installed"
done
rule=/usr/lib/udev/rules.d/77-reader-kit-serial.rules
[ -f "$rule" ] || fail "$rule is not installed"

step "the operator runs the programs"
as_operator tavisto --help >/dev/null || fail "tavisto --help as the operator"
as_operator com-ports || fail "com-ports as the operator"

step "purge"
files=$( (package_files reader-kit; package_files reader-kit-sim) | sort)
dpkg --purge reader-kit-sim reader-kit || fail "dpkg --purge failed"
left=$(for f in $files; do [ -e "$f" ] && echo "$f"; done || true)
[ -z "$left" ] || fail "left behind after purge: $left"
[ ! -e /etc/reader-kit ] || fail "/etc/reader-kit left behind after purge"
dpkg -s reader-kit >/dev/null 2>&1 && fail "dpkg still lists reader-kit"
echo "installed and purged clean"
