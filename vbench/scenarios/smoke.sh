set -x
uname -a; id; ls /dev/serial 2>&1; lsmod | grep -E 'vhci|usbip'; dpkg -l reader-kit reader-kit-sim; id operator; cat /vbench-out/install.log
