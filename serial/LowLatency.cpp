/*
 * Sets the driver's low-latency flag through TIOCGSERIAL and TIOCSSERIAL for one open, and clears
 * it again only if Request was what set it.
 */
#include "serial/LowLatency.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

bool LowLatency::Request(int fd) {
    changed = false;
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0) {
        answer = LowLatencyAnswer::NotOffered;
        return false;
    }
    answer = LowLatencyAnswer::Granted;
    // Already on: the answer is Granted, but changed stays false, so Restore leaves the flag on.
    if (settings.flags & ASYNC_LOW_LATENCY)
        return true;
    settings.flags |= ASYNC_LOW_LATENCY;
    changed = ::ioctl(fd, TIOCSSERIAL, &settings) == 0;
    if (!changed)
        answer = LowLatencyAnswer::Refused;
    return changed;
}

void LowLatency::Restore(int fd) {
    if (!changed)
        return;
    changed = false;
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0)
        return;
    settings.flags &= ~ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &settings);
}
