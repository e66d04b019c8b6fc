#!/bin/bash
# Stage two of the guest, PID 1 on the overlay over the host's root: bring up
# udev and the USB/IP host controller, add the operator, run the scenarios
# named in /vbench-out/job.env (each installs the kit when it needs it),
# power off.
# Each scenario's output and exit status land in /vbench-out/<name>.{log,rc}.
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
out=/vbench-out
# An event, the guest's clock (its own instructions under -icount) and the
# host's (the emulated RTC follows it), for bench/vbench.sh.
stamp() {
    echo "$1 $(cut -d' ' -f1 /proc/uptime) $(cat /sys/class/rtc/rtc0/since_epoch)" >>"$out/times"
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=0620,ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
hostname vbench
stamp booted
set -a
. "$out/job.env"
set +a

# pcscd and udevd log to syslog: /vbench-out/syslog.
busybox syslogd -O "$out/syslog"
/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add --type=subsystems
udevadm trigger --action=add --type=devices
udevadm settle --timeout=60
modprobe usbip-core && modprobe vhci-hcd || echo "vbench: vhci-hcd did not load"
stamp udev-settled

# Under TCG man-db's trigger costs two minutes at every install and purge;
# with its auto-update switched off (as debconf's man-db/auto-update does) it
# returns at once, and the other triggers still run.
rm -f /var/lib/man-db/auto-update
# Debian has a group named operator already.
useradd --create-home --no-user-group --gid users --groups dialout --shell /bin/bash operator
stamp operator

for scenario in $VBENCH_SCENARIOS; do
    stamp "start:$scenario"
    (cd /tmp && bash "$VBENCH_DIR/scenarios/$scenario.sh") >"$out/$scenario.log" 2>&1 </dev/null
    echo $? >"$out/$scenario.rc"
    stamp "end:$scenario"
done
sync
busybox poweroff -f
