/*
 * A background thread accepts connections on a Unix stream socket and holds each one open without
 * reading or writing, until the destructor wakes it through the stop pipe. The constructor binds,
 * listens and makes the pipe before it starts the thread. The destructor writes one byte, joins
 * the thread, and only then closes the descriptors and removes the socket file.
 */
#include "tests/support/SilentSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace testsupport {

SilentSocket::SilentSocket(std::filesystem::path path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path_.string();
    // sun_path must hold the name and its terminating zero, so a name of sizeof sun_path bytes is
    // already one byte too long.
    if (name.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + name);
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot listen on " + name + ": " + std::strerror(errno));
    // Started last, so Serve only ever sees a listening socket and an open pipe.
    server_ = std::thread(&SilentSocket::Serve, this);
}

SilentSocket::~SilentSocket() {
    const char stop = 's';
    (void)!::write(stop_[1], &stop, 1);
    server_.join();
    for (int fd : {listener_, stop_[0], stop_[1]})
        ::close(fd);
    std::filesystem::remove(path_);
}

int SilentSocket::Accepted() const {
    return accepted_.load();
}

void SilentSocket::Serve() {
    std::vector<int> held;
    for (;;) {
        pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // EINTR just polls again, and any other poll failure ends the loop.
        if (::poll(wait, 2, -1) < 0 && errno != EINTR)
            break;
        // A stop request wins over a connection pending at the same time.
        if (wait[1].revents)
            break;
        if (!(wait[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped. Each accepted descriptor is kept, so its peer stays
        // connected and never gets an answer, and accepted_ counts it for Accepted().
        if (fd >= 0) {
            held.push_back(fd);
            ++accepted_;
        }
    }
    // Peers see end of file only here, when the thread is stopping.
    for (int fd : held)
        ::close(fd);
}

} // namespace testsupport
