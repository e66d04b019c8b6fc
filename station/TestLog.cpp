#include "station/TestLog.h"

#include "common/FixedText.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The window sets the process locale from the environment; the log's month
// names and clock stay those of the POSIX locale.
locale_t PosixLocale() {
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return posix;
}

template <std::size_t N> void FormatTime(char (&out)[N], const char *format, const std::tm &when) {
    if (strftime_l(out, N, format, &when, PosixLocale()) == 0)
        out[0] = '\0';
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool LockExclusive(int fd) {
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// A record that does not go in whole is taken back, header and all, so the
// file never holds half a record for the next one to follow.
bool AppendLocked(int fd, std::string_view line) {
    struct stat info;
    if (fstat(fd, &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode)) {
        errno = kTestLogNotRegularFile;
        return false;
    }
    if ((info.st_size != 0 || WriteAll(fd, kTestLogHeader)) && WriteAll(fd, line))
        return true;
    const int error = errno;
    while (ftruncate(fd, info.st_size) != 0 && errno == EINTR) {
    }
    errno = error;
    return false;
}

} // namespace

void FormatRunDateTime(const std::tm &when, TestResultRecord &record) {
    FormatTime(record.date, "%b %d, %Y", when);
    FormatTime(record.time, "%X", when);
}

void StampRunStart(TestResultRecord &record) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    FormatRunDateTime(local, record);
}

std::string FormatTestLogLine(const TestResultRecord &record) {
    const std::string date(text::View(record.date));
    const std::string time(text::View(record.time));
    const std::string psnHex(text::View(record.psnHex));
    const std::string psnDec(text::View(record.psnDec));
    const std::string result(text::View(record.result));
    const std::string readerType(text::View(record.readerType));
    const std::string detail(text::View(record.detail));

    const char *format = "\r\n%s\t%s\t%s /%s\t%.2X.%.2X\t%s\t%s";
    const int length = std::snprintf(nullptr, 0, format, date.c_str(), time.c_str(), psnHex.c_str(),
                                     psnDec.c_str(), record.fwMajor, record.fwMinor, result.c_str(),
                                     readerType.c_str());
    std::string line(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, date.c_str(), time.c_str(), psnHex.c_str(),
                  psnDec.c_str(), record.fwMajor, record.fwMinor, result.c_str(),
                  readerType.c_str());
    line.resize(static_cast<std::size_t>(length));
    if (!detail.empty())
        line += " (" + detail + ")";
    return line;
}

bool AppendTestLog(std::string_view line) {
    // Non-blocking, so that a FIFO in the log's place cannot hold the run;
    // it and any other file that is not a regular one are refused.
    const int fd = open(kTestLogFileName,
                        O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // What a FIFO nobody reads, or a device node without its device, answers.
        if (errno == ENXIO)
            errno = kTestLogNotRegularFile;
        return false;
    }
    // The lock covers the emptiness check too, so only one station writes the header.
    bool written = LockExclusive(fd) && AppendLocked(fd, line);
    const int error = errno;
    if (close(fd) != 0 && written)
        return false;
    errno = error;
    return written;
}
