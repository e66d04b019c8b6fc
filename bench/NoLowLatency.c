// LD_PRELOAD shim for the figures of bench/vbench.sh: the serial driver
// refuses low-latency mode (TIOCSSERIAL fails), so a program runs with the
// adapter's latency timer as probed (16 ms on an FTDI chip), as on a driver
// without that mode. The program goes on as it does with such a driver.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == TIOCSSERIAL) {
        errno = EPERM;
        return -1;
    }
    int (*real)(int, unsigned long, ...) =
        (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real(fd, request, arg);
}
