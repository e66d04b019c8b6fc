/*
 * Simulates a serial cable as a connected, non-blocking Unix socket pair. The reader end, handed
 * out once as a SerialLine, reads and writes one socket while the cable keeps the other as chip_.
 * Line settings live in one termios guarded by mu_: the reader end stores what the host applies,
 * and SetLine changes speed, size, parity and stop bits. The reader end holds the cable through a
 * shared_ptr, which Make provides and ReaderEnd's shared_from_this needs, so the cable outlives
 * its reader end.
 */
#include "sim/serial/Cable.h"

#include "sim/serial/SimulatedReader.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

namespace serialsim {

class Cable::ReaderLine : public SerialLine {
  public:
    explicit ReaderLine(std::shared_ptr<Cable> cable) : cable_(std::move(cable)) {}
    ~ReaderLine() override { Close(); }

    const std::filesystem::path &LinkPath() const override { return cable_->description_; }
    int ReaderFd() const override {
        std::lock_guard lock(cable_->mu_);
        return cable_->reader_;
    }
    // After Close the fd is -1, so Open, Settings and ApplySettings report false and Read and
    // Write return -1.
    bool Open() const override { return ReaderFd() >= 0; }
    bool Settings(termios &out) const override {
        std::lock_guard lock(cable_->mu_);
        out = cable_->settings_;
        return cable_->reader_ >= 0;
    }
    bool ApplySettings(const termios &settings) override {
        std::lock_guard lock(cable_->mu_);
        cable_->settings_ = settings;
        return cable_->reader_ >= 0;
    }
    ssize_t Read(void *buffer, std::size_t size) override {
        const int fd = ReaderFd();
        return fd < 0 ? -1 : ::recv(fd, buffer, size, MSG_DONTWAIT);
    }
    ssize_t Write(const void *bytes, std::size_t size) override {
        const int fd = ReaderFd();
        // MSG_NOSIGNAL keeps a closed chip end from raising SIGPIPE.
        return fd < 0 ? -1 : ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    void Close() override {
        std::lock_guard lock(cable_->mu_);
        if (cable_->reader_ >= 0)
            ::close(cable_->reader_);
        cable_->reader_ = -1;
    }

  private:
    std::shared_ptr<Cable> cable_;
};

std::shared_ptr<Cable> Cable::Make(const std::string &description) {
    return std::shared_ptr<Cable>(new Cable(description));
}

Cable::Cable(const std::string &description) : description_(description) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    reader_ = pair[0];
    chip_ = pair[1];
    // Until the host sets the line, a chip's UART runs at its reset rate,
    // which no reader uses.
    cfmakeraw(&settings_);
    cfsetspeed(&settings_, B0);
}

// chip_ is always open here because the constructor throws otherwise; reader_ may already have
// been closed by the reader end.
Cable::~Cable() {
    if (reader_ >= 0)
        ::close(reader_);
    ::close(chip_);
}

std::unique_ptr<SerialLine> Cable::ReaderEnd() {
    if (handedOut_)
        throw std::logic_error("a cable has one reader end");
    handedOut_ = true;
    return std::make_unique<ReaderLine>(shared_from_this());
}

void Cable::SetLine(unsigned baudRate, unsigned dataBits, bool parity, bool twoStopBits) {
    std::lock_guard lock(mu_);
    cfsetspeed(&settings_, SpeedOfRate(baudRate));
    // Size, parity and stop bits are cleared first so earlier settings do not linger. Any data bit
    // count other than 5, 6 or 7 gives 8.
    settings_.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    settings_.c_cflag |= dataBits == 5 ? CS5 : dataBits == 6 ? CS6 : dataBits == 7 ? CS7 : CS8;
    if (parity)
        settings_.c_cflag |= PARENB;
    if (twoStopBits)
        settings_.c_cflag |= CSTOPB;
}

} // namespace serialsim
