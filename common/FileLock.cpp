/*
 * Takes a blocking exclusive flock, retrying after signal interruptions.
 */
#include "common/FileLock.h"

#include <sys/file.h>

#include <cerrno>

bool LockExclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    return true;
}
