/*
 * Plays the device end of a serial port with a pseudo-terminal pair. The slave is published by a
 * symlink in the test's port directory, and the test reads and writes the master. The fixture
 * keeps its own slave descriptor, so Settings and SetSettings work whether or not the code under
 * test has the port open. CloseMaster hangs the line up and leaves master_ at -1, which the
 * destructor checks.
 */
#include "tests/serial/PtyPort.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace serialtest {

PtyPort::PtyPort(const testsupport::TempDir &comPortDir, const std::string &entryName) {
    char name[256] = {};
    // Null termios and winsize leave the pair at the kernel's defaults. name receives the slave's
    // device path.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    slavePath_ = name;
    // create_symlink throws when the entry already exists, so each directory entry can back only
    // one fixture.
    std::filesystem::create_symlink(slavePath_, comPortDir / entryName);
}

PtyPort::~PtyPort() {
    // master_ is -1 after CloseMaster, which keeps it from being closed twice.
    if (master_ >= 0)
        ::close(master_);
    ::close(slave_);
}

termios PtyPort::Settings() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0)
        throw std::system_error(errno, std::generic_category(), "tcgetattr");
    return t;
}

void PtyPort::SetSettings(const termios &settings) const {
    if (::tcsetattr(slave_, TCSANOW, &settings) != 0)
        throw std::system_error(errno, std::generic_category(), "tcsetattr");
}

void PtyPort::Send(const std::vector<std::uint8_t> &bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the rest, so done advances by what went out. An EINTR
        // simply retries.
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "write to pty master");
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> PtyPort::Receive(std::size_t count, int limitMs) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    std::vector<std::uint8_t> got;
    // Each round polls for what is left of one shared deadline and reads no more than is still
    // wanted, so later bytes stay queued. A timeout, a poll failure, or a read of 0 or -1 (as
    // after a hangup) ends the loop with what came so far.
    while (got.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{master_, POLLIN, 0};
        if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0)
            break;
        std::uint8_t buffer[4096];
        const std::size_t want = std::min(sizeof buffer, count - got.size());
        const ssize_t n = ::read(master_, buffer, want);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

void PtyPort::CloseMaster() {
    ::close(master_);
    // The -1 tells the destructor that the master is already closed.
    master_ = -1;
}

std::string HexOf(const std::uint8_t *bytes, std::size_t count) {
    return testsupport::Hex(std::string(bytes, bytes + count));
}

std::string HexOf(const std::vector<std::uint8_t> &bytes) {
    return HexOf(bytes.data(), bytes.size());
}

} // namespace serialtest
