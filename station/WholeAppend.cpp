#include "station/WholeAppend.h"

#include "common/FileLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

int AppendLocked(int fd, std::string_view header, std::string_view bytes) {
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return errno;
    if (!S_ISREG(info.st_mode))
        return kAppendNotRegularFile;
    if ((info.st_size != 0 || WriteAll(fd, header)) && WriteAll(fd, bytes))
        return 0;
    const int error = errno;
    // Only this station writes while the lock is held, so the length found
    // under it is where the other stations' records end.
    while (ftruncate(fd, info.st_size) != 0 && errno == EINTR) {
    }
    return error;
}

} // namespace

int AppendWholeRecord(const char *path, std::string_view header, std::string_view bytes) {
    // O_NONBLOCK: a FIFO put in the file's place must not stall the station
    // in open(); it and anything else but a regular file is refused.
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0)
        // What a FIFO nobody reads, or a device node without its device, answers.
        return errno == ENXIO ? kAppendNotRegularFile : errno;
    const int reason = LockExclusive(fd) ? AppendLocked(fd, header, bytes) : errno;
    if (close(fd) != 0 && reason == 0)
        return errno;
    return reason;
}

std::string AppendFailureReason(int reason) {
    return reason == kAppendNotRegularFile ? "not a regular file" : std::strerror(reason);
}

bool AppendWhole(const char *path, std::string_view bytes, std::string *why) {
    const int reason = AppendWholeRecord(path, {}, bytes);
    if (reason != 0)
        *why = AppendFailureReason(reason);
    return reason == 0;
}
