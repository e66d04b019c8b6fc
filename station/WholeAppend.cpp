#include "station/WholeAppend.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Fail(std::string *why, std::string reason) {
    *why = std::move(reason);
    return false;
}

bool FailErrno(std::string *why) {
    return Fail(why, std::strerror(errno));
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool LockExclusive(int fd) {
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

bool AppendLocked(int fd, std::string_view bytes, std::string *why) {
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return FailErrno(why);
    if (WriteAll(fd, bytes))
        return true;
    const int writeError = errno;
    // Only this station writes while the lock is held, so the length found
    // under it is where the other stations' records end.
    if (ftruncate(fd, info.st_size) != 0)
        return Fail(why, std::string(std::strerror(writeError)) +
                             "; the part written could not be taken back: " + std::strerror(errno));
    return Fail(why, std::strerror(writeError));
}

} // namespace

bool AppendWhole(const char *path, std::string_view bytes, std::string *why) {
    // O_NONBLOCK: a FIFO put in the file's place must not stall the station
    // in open(); anything but a regular file is refused below.
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0)
        return FailErrno(why);
    struct stat info {};
    bool written = false;
    if (fstat(fd, &info) != 0)
        FailErrno(why);
    else if (!S_ISREG(info.st_mode))
        Fail(why, "not a regular file");
    else if (!LockExclusive(fd))
        FailErrno(why);
    else
        written = AppendLocked(fd, bytes, why);
    if (close(fd) != 0 && written)
        written = FailErrno(why);
    return written;
}
