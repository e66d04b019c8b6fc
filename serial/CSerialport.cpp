/*
 * Turns a COM name or device path into a device node, opens it exclusively and drives it as a raw
 * tty whose reads and writes look blocking but run on non-blocking I/O and poll. Open resolves the
 * name ($COM_PORT_DIR, then the port map, then /dev/ttyS), records the outcome in the open-failure
 * list and asks for low latency. Configure must follow: it saves the tty settings and builds the
 * working settings that SetBaudRate later edits. Every failure goes through Fail, which records it
 * and returns false, so numeric results come back as 0. Close undoes Configure and low latency
 * before the descriptor goes.
 */
#include "serial/CSerialport.h"

#include "common/Deadline.h"
#include "common/FixedText.h"
#include "serial/OpenFailures.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

void Pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// lstat does not follow the link, so a dangling symlink still counts as existing.
bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

// A linear search of the rates termios names: 115200 gives B115200, while 14400 is not listed, so
// the result is false and speed is left untouched.
bool ToSpeed(std::uint32_t baudRate, speed_t &speed) {
    static constexpr struct {
        std::uint32_t rate;
        speed_t speed;
    } kSpeeds[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto &entry : kSpeeds) {
        if (entry.rate == baudRate) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

std::string ResolvePortName(std::u16string_view portName, const char *comPortDir,
                            const PortMap *map) {
    const std::string name = text::Narrow(portName);
    if (name.find('/') != std::string::npos)
        return name;
    unsigned long number = 0;
    // Neither a path nor COMn: the empty result makes Open fail with NoSuchPort.
    if (!ParseComName(name, number))
        return {};
    if (comPortDir != nullptr && comPortDir[0] != '\0') {
        const std::string dir(comPortDir);
        const std::string upper = dir + "/COM" + std::to_string(number);
        const std::string lower = dir + "/com" + std::to_string(number);
        // The upper-case entry wins unless only the lower-case one exists; when neither exists,
        // the upper-case path is returned and the open fails there.
        return Exists(upper) || !Exists(lower) ? upper : lower;
    }
    if (map != nullptr) {
        if (std::optional<std::string> device = map->Lookup(number))
            return *device;
    }
    // ParseComName never yields 0, so number - 1 cannot wrap: COM1 is /dev/ttyS0 and COM10 is
    // /dev/ttyS9.
    return "/dev/ttyS" + std::to_string(number - 1);
}

const char *ComPortDirectory() {
    const char *dir = std::getenv("COM_PORT_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

std::string ResolvePortName(std::u16string_view portName) {
    if (const char *comPortDir = ComPortDirectory())
        return ResolvePortName(portName, comPortDir);
    // A device path needs no map, and reading one would report its problems
    // to a user who did not ask for a COM name.
    if (portName.find(u'/') != std::u16string_view::npos)
        return text::Narrow(portName);
    // The map files are read on every call, so an edited map takes effect at the next Open.
    const LoadedPortMap loaded = LoadPortMap();
    return ResolvePortName(portName, nullptr, &loaded.map);
}

CSerialport::CSerialport() : rxBuffer{}, devicePath{}, workSettings{}, savedSettings{} {}

CSerialport::~CSerialport() {
    Close();
}

// Returning false lets int and uint32 callers pass the result on as 0; deviceLeft stays set until
// ForgetDeviceLeft.
bool CSerialport::Fail(SerialFailure why) {
    lastFailure = why;
    if (why == SerialFailure::PortGone || why == SerialFailure::NoSuchPort)
        deviceLeft = true;
    return false;
}

int CSerialport::Open(std::u16string_view portName) {
    if (IsOpen())
        Close();
    // Reset before anything can fail, so LastFailure and the restore in Close concern this open
    // only.
    lastFailure = SerialFailure::None;
    settingsSaved = false;

    const std::string path = ResolvePortName(portName);
    text::CopyNarrow(path, devicePath);
    SerialFailure why = SerialFailure::NoSuchPort;
    // An empty or over-long path never reaches open: why stays NoSuchPort and handle is still -1
    // from the Close above or from construction.
    if (!path.empty() && path.size() < sizeof devicePath)
        handle = OpenPortDevice(devicePath, why);
    // Recorded on success and on failure alike, so a port that opens now leaves the failure list.
    NoteOpenOutcome(text::Narrow(portName), path, why);
    if (handle < 0)
        return Fail(why);
    // A refused or unavailable low-latency mode does not fail the open.
    lowLatency.Request(handle);
    return 1;
}

bool CSerialport::ApplySettings(const termios &settings) {
    return ::tcsetattr(handle, TCSANOW, &settings) == 0;
}

void CSerialport::Purge() {
    ::tcflush(handle, TCIOFLUSH);
}

void CSerialport::Configure() {
    if (!IsOpen()) {
        Fail(SerialFailure::NotOpen);
        return;
    }
    // Drops whatever was queued before this tool took the port.
    Purge();
    termios current;
    if (::tcgetattr(handle, &current) != 0) {
        Fail(SerialFailure::IoError);
        return;
    }
    // Saved before any change, so Close restores what the port had when it was opened.
    savedSettings = current;
    settingsSaved = true;
    workSettings = current;
    ::cfmakeraw(&workSettings);
    workSettings.c_cflag |= CLOCAL | CREAD;
    workSettings.c_cflag &= ~CSTOPB;
    // Linux starts every tty with XON/XOFF on; it would eat the bytes 11h and
    // 13h of binary frames. CRTSCTS is left as the port had it.
    workSettings.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at 0, read returns at once with whatever is buffered, which the first loop of Read
    // relies on.
    workSettings.c_cc[VMIN] = 0;
    workSettings.c_cc[VTIME] = 0;
    ::cfsetispeed(&workSettings, B9600);
    ::cfsetospeed(&workSettings, B9600);
    // The settle pause follows only a change the driver accepted.
    if (ApplySettings(workSettings))
        Pause(kSettingsPauseMs);
}

void CSerialport::SetBaudRate(std::uint32_t baudRate) {
    if (!IsOpen()) {
        Fail(SerialFailure::NotOpen);
        return;
    }
    // Only the speed in the working settings that Configure built changes, so Configure must come
    // first; an unknown rate returns with no change and no failure recorded.
    speed_t speed;
    if (!ToSpeed(baudRate, speed))
        return;
    ::cfsetispeed(&workSettings, speed);
    ::cfsetospeed(&workSettings, speed);
    if (ApplySettings(workSettings))
        Pause(kSettingsPauseMs);
}

std::uint32_t CSerialport::Write(const std::uint8_t *bytes, std::uint32_t count) {
    lastFailure = SerialFailure::None;
    if (!IsOpen())
        return Fail(SerialFailure::NotOpen);
    if (count == 0)
        return 0;

    // The common case: the whole frame fits into the driver's buffer in one write.
    ssize_t n = ::write(handle, bytes, count);
    if (n == static_cast<ssize_t>(count))
        return count;
    // EAGAIN means the buffer is full and is waited out below; EIO is what a device that went away
    // reports.
    if (n < 0 && errno != EAGAIN)
        return Fail(errno == EIO ? SerialFailure::PortGone : SerialFailure::IoError);

    // The bytes of a partial write are kept and only the rest is retried: with 300 of 512 sent,
    // the loop still has 212 to send.
    std::uint32_t written = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    Pause(kPendingWritePauseMs);
    // The limit starts after the pause, so a stalled write can take about 60 + 1000 ms before
    // TimedOut.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteLimitMs);
    while (written < count) {
        pollfd pfd{handle, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, MillisecondsLeft(deadline));
        // A signal interrupted the wait; poll again with what remains of the same deadline.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Fail(SerialFailure::IoError);
        if (ready == 0) {
            // Nothing unsent may go out later as part of the next command.
            Purge();
            return Fail(SerialFailure::TimedOut);
        }
        // A hang-up or error on the descriptor means the device went away.
        if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))
            return Fail(SerialFailure::PortGone);
        n = ::write(handle, bytes + written, count - written);
        if (n > 0)
            written += static_cast<std::uint32_t>(n);
        else if (n < 0 && errno != EAGAIN)
            return Fail(errno == EIO ? SerialFailure::PortGone : SerialFailure::IoError);
    }
    return count;
}

std::uint32_t CSerialport::Read(std::uint32_t count) {
    lastFailure = SerialFailure::None;
    if (count > kRxBufferSize)
        return Fail(SerialFailure::Refused);
    if (!IsOpen())
        return Fail(SerialFailure::NotOpen);
    // Zeroed before the count check, so even a Read of 0 clears the buffer.
    std::memset(rxBuffer, 0, sizeof rxBuffer);
    if (count == 0)
        return 0;

    // With VMIN=0 and VTIME=0 a read of a tty with no input returns 0, so 0
    // only means "gone" after poll has said there is something to read.
    std::uint32_t got = 0;
    while (got < count) {
        // First takes whatever is already buffered, without waiting.
        const ssize_t n = ::read(handle, rxBuffer + got, count - got);
        if (n > 0) {
            got += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            return Fail(errno == EIO ? SerialFailure::PortGone : SerialFailure::IoError);
        // A result of 0 or EAGAIN means nothing more is queued right now, so the poll loop takes
        // over.
        break;
    }
    if (got == count)
        return count;

    const auto deadline = Clock::now() + std::chrono::milliseconds(kReadLimitMs);
    while (got < count) {
        pollfd pfd{handle, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Fail(SerialFailure::IoError);
        if (ready == 0) {
            // A late reply must not be taken for the answer to the next command.
            Purge();
            return Fail(SerialFailure::TimedOut);
        }
        const ssize_t n = ::read(handle, rxBuffer + got, count - got);
        if (n > 0) {
            got += static_cast<std::uint32_t>(n);
        } else if (n == 0 || errno == EIO || (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            return Fail(SerialFailure::PortGone);
        } else if (errno != EAGAIN) {
            return Fail(SerialFailure::IoError);
        }
    }
    Pause(kPendingReadPauseMs);
    return count;
}

void CSerialport::Close() {
    if (!IsOpen())
        return;
    // A UART with hardware flow control and no CTS would otherwise hold the
    // close for its full drain time.
    ::tcflush(handle, TCOFLUSH);
    if (settingsSaved) {
        // Restored only if Configure saved the settings since this Open; the pause lets the driver
        // settle before the close.
        ApplySettings(savedSettings);
        Pause(kSettingsPauseMs);
    }
    // Low latency is restored while the descriptor is still open, since Restore needs it.
    lowLatency.Restore(handle);
    ClosePortDevice(handle);
    // -1 marks the port closed for IsOpen, so a second Close returns at once.
    handle = -1;
    settingsSaved = false;
}
