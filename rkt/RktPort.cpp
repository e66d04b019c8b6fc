#include "rkt/RktPort.h"

#include "common/FixedText.h"
#include "serial/CSerialport.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

speed_t SpeedOf(std::int32_t baudRate) {
    // rkt takes the rates up to 921600; the faster ones are the station's alone.
    constexpr std::int32_t kFastestRate = 921600;
    speed_t speed = B0;
    if (baudRate <= 0 || baudRate > kFastestRate ||
        !ToSpeed(static_cast<std::uint32_t>(baudRate), speed))
        return B0;
    return speed;
}

CRktPort::CRktPort() : rxBuffer{}, savedSettings{} {}

CRktPort::~CRktPort() {
    Close();
}

bool CRktPort::Open(const char *comPort) {
    Close();
    devicePath = ResolvePortName(text::Widen(comPort));
    openFailure = SerialFailure::NoSuchPort;
    const int fd = devicePath.empty() ? -1 : OpenPortDevice(devicePath.c_str(), openFailure);
    if (fd < 0)
        return false;
    lowLatency.Request(fd);
    // Linux raises DTR and RTS on open; the reader expects them off. A
    // pseudo-terminal has no modem lines and refuses this, which is fine.
    const int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);
    handle = fd;
    settingsSaved = false;
    readLimitMs = kDefaultReadLimitMs;
    return true;
}

bool CRktPort::Configure(std::int32_t baudRate) {
    if (!IsOpen() || ::tcgetattr(handle, &savedSettings) != 0)
        return false;
    settingsSaved = true;
    // From zero: 8-N-1, no flow control, no HUPCL (DTR stays off at close).
    // CREAD and CLOCAL are what Linux needs to receive at all without
    // modem lines.
    termios settings{};
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, B9600);
    ::cfsetospeed(&settings, B9600);
    if (::tcsetattr(handle, TCSANOW, &settings) != 0)
        return false;
    const speed_t speed = SpeedOf(baudRate);
    if (speed == B0)
        return false;
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    if (::tcsetattr(handle, TCSANOW, &settings) != 0)
        return false;
    SetReadLimit(kDefaultReadLimitMs);
    return true;
}

void CRktPort::SetReadLimit(int milliseconds) {
    readLimitMs = milliseconds;
}

std::size_t CRktPort::Write(const std::uint8_t *bytes, std::size_t count) {
    if (!IsOpen())
        return 0;
    // Whatever the reader sent before this command is stale by now.
    ::tcflush(handle, TCOFLUSH);
    ::tcflush(handle, TCIFLUSH);
    std::size_t written = 0;
    while (written < count) {
        const ssize_t n = ::write(handle, bytes + written, count - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            break;
        // Writes have no time limit: wait until the port takes more.
        pollfd pfd{handle, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR)
            break;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
            break;
    }
    return written;
}

std::size_t CRktPort::Read(std::size_t count) {
    if (!IsOpen() || count > kRxBufferSize)
        return 0;
    std::memset(rxBuffer, 0, sizeof rxBuffer);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(readLimitMs);
    std::size_t got = 0;
    bool hungUp = false;
    while (got < count) {
        const ssize_t n = ::read(handle, rxBuffer + got, count - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // With VMIN and VTIME at 0 an empty queue reads as 0 bytes; a line
        // that hung up reads as 0 bytes for ever, so only poll tells them apart.
        if ((n < 0 && errno != EAGAIN) || hungUp)
            return 0;
        const int wait = MillisecondsUntil(deadline);
        if (wait == 0)
            break;
        pollfd pfd{handle, POLLIN, 0};
        if (::poll(&pfd, 1, wait) < 0 && errno != EINTR)
            return 0;
        hungUp = (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return got;
}

void CRktPort::Close() {
    if (!IsOpen())
        return;
    // Unsent output would hold a real UART's close for up to 30 s.
    ::tcflush(handle, TCOFLUSH);
    if (settingsSaved)
        ::tcsetattr(handle, TCSANOW, &savedSettings);
    lowLatency.Restore(handle);
    ::ioctl(handle, TIOCNXCL);
    ::close(handle);
    handle = -1;
    settingsSaved = false;
}
