#include "serial/PortOpen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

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

// The serial core makes a node for every port a driver might have (ttyS0 to
// ttyS31 on most PCs); "type" 0 (PORT_UNKNOWN) in sysfs means no UART
// answered there. Such a node is no port whoever asks, whether the open
// would say EIO (a user of the port's group) or EACCES (anyone else).
bool IsPortWithoutUart(const char *path) {
    struct stat status;
    if (::stat(path, &status) != 0 || !S_ISCHR(status.st_mode))
        return false;
    const std::string type = "/sys/dev/char/" + std::to_string(major(status.st_rdev)) + ":" +
                             std::to_string(minor(status.st_rdev)) + "/type";
    const int fd = ::open(type.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 && std::string_view(text, static_cast<std::size_t>(n)) == "0\n";
}

} // namespace

int OpenPortDevice(const char *path, SerialFailure &why) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = OpenFailureOf(errno);
        if (why == SerialFailure::NoPermission && IsPortWithoutUart(path))
            why = SerialFailure::NoSuchPort;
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
