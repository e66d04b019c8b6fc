#include "serial/PortOpen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

SerialFailure OpenFailureOf(int error) {
    switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
    // A /dev/ttyS node with no UART behind it answers the open with EIO.
    case EIO:
        return SerialFailure::NoSuchPort;
    case EBUSY:
        return SerialFailure::InUse;
    case EACCES:
    case EPERM:
        return SerialFailure::NoPermission;
    default:
        return SerialFailure::OpenFailed;
    }
}

} // namespace

int OpenPortDevice(const char *path, SerialFailure &why) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = OpenFailureOf(errno);
        return -1;
    }
    // A node that is no terminal (or a UART that is not there) has no
    // settings to save and restore: it is not a port.
    termios probe;
    if (::tcgetattr(fd, &probe) != 0) {
        ::close(fd);
        why = SerialFailure::NotSerial;
        return -1;
    }
    // The lock is what keeps a second program out: root ignores TIOCEXCL.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        why = error == EWOULDBLOCK ? SerialFailure::InUse : SerialFailure::OpenFailed;
        return -1;
    }
    ::ioctl(fd, TIOCEXCL);
    why = SerialFailure::None;
    return fd;
}

void ClosePortDevice(int fd) {
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}
