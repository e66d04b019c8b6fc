/*
 * Builds the test log's line from a run's TestResultRecord and appends it through
 * AppendWholeRecord. Dates and times are formatted with strftime_l in a private POSIX locale, so
 * they do not follow whatever locale the window has set for the process.
 */
#include "station/TestLog.h"

#include "common/FixedText.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <locale.h>

namespace {

// The window sets the process locale from the environment; the log's month
// names and clock stay those of the POSIX locale.
locale_t PosixLocale() {
    // Created once on first call, never freed, and used by every format.
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return posix;
}

template <std::size_t N> void FormatTime(char (&out)[N], const char *format, const std::tm &when) {
    // strftime_l returns 0 when the text does not fit in N bytes, and the field is then left empty
    // instead of undefined.
    if (strftime_l(out, N, format, &when, PosixLocale()) == 0)
        out[0] = '\0';
}

} // namespace

void FormatRunDateTime(const std::tm &when, TestResultRecord &record) {
    FormatTime(record.date, "%b %d, %Y", when);
    // In the POSIX locale %X gives HH:MM:SS.
    FormatTime(record.time, "%X", when);
}

void StampRunStart(TestResultRecord &record) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct instead of shared static storage.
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
    // The first call only measures; the string gets one extra byte for snprintf's terminator,
    // which the resize drops. Firmware 1.5 prints as "01.05".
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
    const int reason = AppendWholeRecord(kTestLogFileName, kTestLogHeader, line);
    // errno is set on success too, to 0.
    errno = reason;
    return reason == 0;
}
