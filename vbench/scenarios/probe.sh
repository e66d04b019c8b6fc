. "$(dirname "$0")/lib.sh"
set -x; set +e
install_kit
ccid_register 0x1209 0x0001 "NFC USB Reader"
ccid_register 0x1209 0x0002 "Varnex Series USB Reader"
ccid_escape allowed
grep -n -A3 'ifdDriverOptions</key>' $ccid_plist
grep -c 1209 $ccid_plist
restart_pcscd
mkfifo /tmp/ctl
$VBENCH_BUILD/probe-bin </tmp/ctl >/tmp/probe.out 2>&1 &
exec 9>/tmp/ctl
t0=$(cut -d' ' -f1 /proc/uptime)
wait_port /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_RKIT0001-if00-port0
echo "port after $(cut -d' ' -f1 /proc/uptime) from $t0"
as_operator $VBENCH_BUILD/vbench/vbench-wait-readers 30000 "NFC USB Reader (00000000)" "Varnex Series USB Reader (VX2026A1)"
echo "readers after $(cut -d' ' -f1 /proc/uptime) from $t0"
udevadm info /dev/ttyUSB0 | grep -i MM
as_operator com-ports assign COM7 ttyUSB0
as_operator com-ports assign COM8 ttyACM0
as_operator tavisto --check
echo "check rc=$?"
cat /tmp/probe.out
