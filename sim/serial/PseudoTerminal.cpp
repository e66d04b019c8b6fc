/*
 * Creates a pseudo-terminal pair for a simulated reader, makes the line raw and publishes the
 * slave's name as a symlink at link_. The reader reads and writes the master. Settings are read
 * through the master and written through the slave. Close releases both descriptors and the link.
 */
#include "sim/serial/PseudoTerminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace serialsim {

namespace {

[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

PseudoTerminal::PseudoTerminal(const std::filesystem::path &link) : link_(link) {
    try {
        Create();
    } catch (...) {
        Close();
        throw;
    }
}

void PseudoTerminal::Create() {
    // Non-blocking, so a read with nothing waiting returns -1 with EAGAIN instead of blocking the
    // thread that serves the reader.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0)
        Fail("posix_openpt");
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name))
        Fail("pseudo-terminal slave");
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        Fail(std::string("open ") + name);
    // Linux starts every tty cooked and with XON/XOFF on; a UART carries
    // bytes as they are, so the line starts raw. The speed stays the tty's
    // default, which no reader uses: a program has to set the rate.
    termios raw{};
    if (tcgetattr(slave_, &raw) != 0)
        Fail("tcgetattr");
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(slave_, TCSANOW, &raw) != 0)
        Fail("tcsetattr");
    std::error_code ec;
    // Any file already at the link path is removed first so create_symlink does not fail on it; a
    // failure there throws filesystem_error.
    std::filesystem::remove(link_, ec);
    std::filesystem::create_symlink(name, link_);
}

PseudoTerminal::~PseudoTerminal() {
    Close();
}

bool PseudoTerminal::Settings(termios &out) const {
    return master_ >= 0 && tcgetattr(master_, &out) == 0;
}

bool PseudoTerminal::ApplySettings(const termios &settings) {
    return slave_ >= 0 && tcsetattr(slave_, TCSANOW, &settings) == 0;
}

ssize_t PseudoTerminal::Read(void *buffer, std::size_t size) {
    return master_ < 0 ? -1 : ::read(master_, buffer, size);
}

ssize_t PseudoTerminal::Write(const void *bytes, std::size_t size) {
    return master_ < 0 ? -1 : ::write(master_, bytes, size);
}

void PseudoTerminal::Close() {
    if (master_ >= 0) {
        std::error_code ec;
        // Only a symlink is removed, and only while the master is still open, so a second Close
        // does nothing.
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(link_, ec)))
            std::filesystem::remove(link_, ec);
        ::close(master_);
        master_ = -1;
    }
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
}

} // namespace serialsim
