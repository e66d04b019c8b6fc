#include "common/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

std::string KindOf(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "no regular file";
}

// A path that leads nowhere is a file that does not exist.
bool IsAbsence(int error) {
    return error == ENOENT || error == ENOTDIR;
}

RegularFileState Unreadable(std::string &why, std::string reason) {
    why = std::move(reason);
    return RegularFileState::Unreadable;
}

} // namespace

RegularFileState ReadRegularFile(const std::string &file, std::string &text, std::string &why) {
    text.clear();
    struct stat status;
    if (::stat(file.c_str(), &status) != 0)
        return IsAbsence(errno) ? RegularFileState::Absent : Unreadable(why, std::strerror(errno));
    // Opening a device may already do something to it (a tty raises its
    // modem lines): only a regular file is opened at all.
    if (!S_ISREG(status.st_mode))
        return Unreadable(why, KindOf(status.st_mode));
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return IsAbsence(errno) ? RegularFileState::Absent : Unreadable(why, std::strerror(errno));
    // Put in its place between the stat and the open.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return Unreadable(why, KindOf(status.st_mode));
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : 0;
            ::close(fd);
            if (error != 0)
                return Unreadable(why, std::strerror(error));
            return RegularFileState::Read;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}
