/*
 * Gives tests a raw serial endpoint on a simulator port. RawClient opens the port non-blocking and
 * sets up termios in its constructor. Send and Receive then wait with poll, and Silence is simply
 * Receive for one byte. Bytes turns a list of values into the byte string that Send takes and the
 * tests compare against.
 */
#pragma once

#include "tests/support/TempDir.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace serialsimtest {

using std::chrono::milliseconds;

// The program's end of a simulated line, written straight on termios so the
// simulators are checked without the drivers: raw, 8-N-1 (or 8-N-2), at a
// given rate.
class RawClient {
  public:
    RawClient(const std::filesystem::path &port, unsigned baudRate, bool twoStopBits = false) {
        // O_NONBLOCK makes read and write return at once, leaving every wait to poll. O_NOCTTY
        // keeps the port from becoming the controlling terminal.
        fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("open " + port.string() + ": " + std::strerror(errno));
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        // CLOCAL ignores the modem control lines and CREAD enables the receiver; cfmakeraw has
        // already turned off echo and line editing.
        t.c_cflag |= CLOCAL | CREAD;
        if (twoStopBits)
            t.c_cflag |= CSTOPB;
        // VMIN and VTIME of 0 let read return whatever is buffered, even nothing.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        // Only 115200 and 9600 are mapped; any other rate opens at 38400.
        speed_t speed = baudRate == 115200 ? B115200 : baudRate == 9600 ? B9600 : B38400;
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcsetattr(fd_, TCSANOW, &t);
        // Discards bytes left in either direction, so each client starts clean.
        tcflush(fd_, TCIOFLUSH);
    }
    ~RawClient() { ::close(fd_); }
    // Copying is deleted so that the descriptor is closed exactly once.
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            // Partial writes drop the bytes already sent and loop for the rest.
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                throw std::runtime_error(std::string("write: ") + std::strerror(errno));
            // On EAGAIN, on EINTR or after a zero-byte write, it waits up to one second for room,
            // and a timeout throws.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0)
                throw std::runtime_error("the line does not take the bytes");
        }
    }

    // What arrives until `count` bytes are there or `limit` has passed. A
    // line that is gone (EOF, EIO, hang-up) ends the wait and sets Gone().
    std::string Receive(std::size_t count, milliseconds limit) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < count) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
            // left is truncated to whole milliseconds. At 0 the poll still runs once without
            // waiting.
            if (left.count() < 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            char buffer[512];
            // Reads at most the bytes still missing, so the result never exceeds count. A count of
            // 0 returns empty without polling.
            ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                gone_ = true;
                break;
            }
        }
        return got;
    }

    // Asserting silence is a wait for nothing to come.
    std::string Silence(milliseconds limit = milliseconds(300)) { return Receive(1, limit); }

    bool Gone() const { return gone_; }

  private:
    int fd_ = -1;
    bool gone_ = false;
};

inline std::string Bytes(std::initializer_list<unsigned> bytes) {
    std::string out;
    for (unsigned b : bytes)
        out += static_cast<char>(b);
    return out;
}

using testsupport::Hex;

} // namespace serialsimtest
