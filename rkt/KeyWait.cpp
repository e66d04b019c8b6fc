/*
 * Switches a terminal descriptor to raw, no-echo, no-signal input for the object's lifetime and
 * restores the saved settings in the destructor. When raw mode was never set, ReadKey returns at
 * once.
 */
#include "rkt/KeyWait.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

KeyWait::KeyWait(int fd) : fd(fd) {
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0)
        return;
    termios settings = saved;
    settings.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    settings.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    raw = tcsetattr(fd, TCSANOW, &settings) == 0;
}

KeyWait::~KeyWait() {
    if (raw)
        tcsetattr(fd, TCSANOW, &saved);
}

void KeyWait::ReadKey() {
    if (!raw)
        return;
    char key;
    for (;;) {
        const ssize_t n = read(fd, &key, 1);
        if (n >= 0)
            return; // a key, or the terminal went away
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return;
        // EAGAIN means a non-blocking descriptor with nothing queued, so poll waits without limit
        // for input and the read is retried.
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR)
            return;
    }
}
