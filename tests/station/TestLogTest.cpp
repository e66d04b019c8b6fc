/*
 * Tests how the station turns a result record into one log line, how it formats the run's date and
 * time, and how AppendTestLog writes to the log in the working directory. The line tests compare
 * bytes as hex, so a stray CR or tab shows up in the failure. The append tests check these rules:
 * a header is written only into a new or empty file, existing content is never cut, a write that
 * fails part way leaves the file as it was, and a path that is not a regular file is refused with
 * kTestLogNotRegularFile. They also check that two processes appending at once keep every line
 * whole. Tests that need a file size limit or true concurrency fork, so the limit or the race
 * stays in a child process.
 */
#include "station/TestLog.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::Hex;
using testsupport::ReadFile;

// Fixes the date and time so each expected line can be written out in full; the other arguments
// are copied into the record's fixed char fields as given.
TestResultRecord Record(const char *psnHex, const char *psnDec, std::uint8_t major,
                        std::uint8_t minor, const char *result, const char *readerType,
                        const char *detail) {
    TestResultRecord record{};
    std::strcpy(record.date, "Dec 06, 2026");
    std::strcpy(record.time, "15:44:42");
    std::strcpy(record.psnHex, psnHex);
    std::strcpy(record.psnDec, psnDec);
    record.fwMajor = major;
    record.fwMinor = minor;
    std::strcpy(record.result, result);
    std::strcpy(record.readerType, readerType);
    std::strcpy(record.detail, detail);
    return record;
}

// Each test appends inside its own directory, the log's home being the working directory.
class TestLogTest : public ::testing::Test {
  protected:
    // Moves into the private directory because the log is opened relative to the working
    // directory; the old directory is kept for TearDown.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.Path());
    }
    // Restores the working directory so later tests do not run inside this test's directory.
    void TearDown() override { std::filesystem::current_path(previous_); }

    // The file AppendTestLog is expected to create: the temporary directory joined with
    // kTestLogFileName.
    std::filesystem::path LogPath() const { return dir_ / kTestLogFileName; }

    testsupport::TempDir dir_{"testlog"};
    std::filesystem::path previous_;
};

// The cases pin the layout: a leading CRLF, then date, time, hex and decimal serial joined by "
// /", the version as two uppercase hex bytes (0x12, 0x9A gives "12.9A"), the result, and the
// reader type, with the detail in parentheses only when it is not empty.
TEST(TestLogLineTest, RecordLinesByteForByte) {
    struct Case {
        TestResultRecord record;
        std::string line;
    } cases[] = {
        {Record(" 0123ABCD(h)", " 0019114957(d)", 0x01, 0x05, "PASS", "Varnex Series - USB",
                "CCID"),
         "\r\nDec 06, 2026\t15:44:42\t 0123ABCD(h) / 0019114957(d)\t01.05\tPASS\t"
         "Varnex Series - USB (CCID)"},
        {Record(" 0123ABCD(h)", " 0019114957(d)", 0x12, 0x9A, "FAIL", "NFC - USB", ""),
         "\r\nDec 06, 2026\t15:44:42\t 0123ABCD(h) / 0019114957(d)\t12.9A\tFAIL\tNFC - USB"},
        {Record("   - NA -   ", "   - NA -   ", 0x03, 0x1F, "PASS", "Legic - Serial",
                "SM4200 HW 1 FW 3.31"),
         "\r\nDec 06, 2026\t15:44:42\t   - NA -    /   - NA -   \t03.1F\tPASS\tLegic - Serial"
         " (SM4200 HW 1 FW 3.31)"},
        // a reader gone at the start of the run
        {Record("(h)", "(d)", 0, 0, "FAIL", "NFC - Serial", ""),
         "\r\nDec 06, 2026\t15:44:42\t(h) /(d)\t00.00\tFAIL\tNFC - Serial"},
        {Record(" 0123ABCD(h)", " 0019114957(d)", 0xFF, 0x80, "PASS", "Varnex Series - Serial", ""),
         "\r\nDec 06, 2026\t15:44:42\t 0123ABCD(h) / 0019114957(d)\tFF.80\tPASS\t"
         "Varnex Series - Serial"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Hex(FormatTestLogLine(c.record)), Hex(c.line)) << c.line;
}

TEST(TestLogLineTest, DateAndTimeInThePosixForm) {
    struct Case {
        int year, month, day, hour, minute, second;
        const char *date, *time;
    } cases[] = {
        {2026, 12, 6, 15, 44, 42, "Dec 06, 2026", "15:44:42"},
        {2027, 1, 31, 0, 0, 5, "Jan 31, 2027", "00:00:05"},
        {2026, 7, 1, 23, 59, 59, "Jul 01, 2026", "23:59:59"},
    };
    for (const auto &c : cases) {
        std::tm when{};
        // struct tm counts years from 1900 and months from 0, so 2026-12 becomes tm_year 126,
        // tm_mon 11; the expected text pads the day and each time field to two digits, so day 1
        // reads "01".
        when.tm_year = c.year - 1900;
        when.tm_mon = c.month - 1;
        when.tm_mday = c.day;
        when.tm_hour = c.hour;
        when.tm_min = c.minute;
        when.tm_sec = c.second;
        TestResultRecord record{};
        FormatRunDateTime(when, record);
        EXPECT_STREQ(record.date, c.date);
        EXPECT_STREQ(record.time, c.time);
    }
}

// StampRunStart reads the current local time; parsing the stamp back and bounding it by time()
// before and after proves it is the present moment in local time.
TEST(TestLogLineTest, RunStartIsStampedWithTheLocalTime) {
    const std::time_t before = std::time(nullptr);
    TestResultRecord record{};
    StampRunStart(record);
    const std::time_t after = std::time(nullptr);

    std::tm parsed{};
    const std::string stamp = std::string(record.date) + " " + record.time;
    ASSERT_NE(strptime(stamp.c_str(), "%b %d, %Y %H:%M:%S", &parsed), nullptr) << stamp;
    // Lets mktime decide on daylight saving itself, so a summer stamp is not shifted by an hour
    // against the time() bounds.
    parsed.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&parsed);
    EXPECT_GE(stamped, before) << stamp;
    EXPECT_LE(stamped, after) << stamp;
    // "Mon DD, YYYY" is 12 characters and "HH:MM:SS" is 8, so both fields have fixed widths.
    EXPECT_EQ(std::strlen(record.date), 12u);
    EXPECT_EQ(std::strlen(record.time), 8u);
}

TEST_F(TestLogTest, FirstAppendWritesTheHeaderThenTheRecord) {
    const std::string first = FormatTestLogLine(Record(" 0123ABCD(h)", " 0019114957(d)", 0x01, 0x05,
                                                       "PASS", "Varnex Series - USB", "CCID"));
    const std::string second = FormatTestLogLine(
        Record(" 0000FFFF(h)", " 0000065535(d)", 0x02, 0x10, "FAIL", "NFC - USB", ""));

    ASSERT_TRUE(AppendTestLog(first));
    const std::string header = "(This log contains the fields \"Date\", \"Time\", \"PSN\", "
                               "\"FW Version\", \"Result\", \"Reader Type\")\r\n";
    // Pins the header length at 93 bytes, the figure the size-limit cases below are built around.
    ASSERT_EQ(header.size(), 93u);
    EXPECT_EQ(Hex(ReadFile(LogPath())), Hex(header + first));

    ASSERT_TRUE(AppendTestLog(second));
    EXPECT_EQ(Hex(ReadFile(LogPath())), Hex(header + first + second));
}

// The header is chosen by whether the file is empty, not by what it holds, so foreign text stays
// untouched and gets no header.
TEST_F(TestLogTest, ExistingLogIsNeverTruncatedNorGivenASecondHeader) {
    const std::string existing = "kept as it is";
    testsupport::WriteFile(LogPath(), existing);
    ASSERT_TRUE(AppendTestLog("\r\nline"));
    EXPECT_EQ(ReadFile(LogPath()), existing + "\r\nline");
}

TEST_F(TestLogTest, EmptyExistingLogGetsTheHeader) {
    testsupport::WriteFile(LogPath(), "");
    ASSERT_TRUE(AppendTestLog("\r\nline"));
    EXPECT_EQ(ReadFile(LogPath()), std::string(kTestLogHeader) + "\r\nline");
}

// A directory at the log's path makes the open fail; AppendTestLog must report false rather than
// throw.
TEST_F(TestLogTest, LogThatCannotBeOpenedIsReported) {
    std::filesystem::create_directory(LogPath());
    EXPECT_FALSE(AppendTestLog("\r\nline"));
}

// The record is 52 bytes. Limit 50 stops inside the 93-byte header, and limit 100 lets the header
// in but cuts the record. The last case allows 10 bytes past existing content. In every case the
// file must match its earlier bytes, so any part written is taken back.
TEST_F(TestLogTest, RecordThatDoesNotGoInWholeIsTakenBack) {
    // A file size limit cuts the write short, as a full disk would; the
    // programs ignore SIGXFSZ, so the limit is a write error.
    const std::string kept = std::string(kTestLogHeader) + "\r\nan earlier record";
    const struct {
        std::string before;
        rlim_t limit;
    } cases[] = {
        {"", 50},  // within the header
        {"", 100}, // within the record, behind a header of its own
        {kept, kept.size() + 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.before.size()) + " bytes, limit " + std::to_string(c.limit));
        testsupport::WriteFile(LogPath(), c.before);
        // Forking keeps the lowered limit and the ignored signal out of the test process itself.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // With SIGXFSZ ignored, passing the limit makes the write fail with EFBIG instead of
            // killing the child.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            errno = 0;
            if (AppendTestLog("\r\n" + std::string(50, 'x')))
                _exit(0);
            // Exit 1 means the append failed with EFBIG. Exit 0 would mean it claimed success, and
            // exit 2 would mean it failed for another reason.
            _exit(errno == EFBIG ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(Hex(ReadFile(LogPath())), Hex(c.before));
    }
}

// AppendTestLog must refuse before any open that could wait: opening a FIFO for writing with no
// reader would block. A FIFO with a reader must get no bytes, and the link to /dev/null leads to a
// device rather than a file.
TEST_F(TestLogTest, LogThatIsNoRegularFileIsRefusedWithoutWaiting) {
    const struct {
        const char *name;
        bool fifo, reader;
    } cases[] = {
        {"a FIFO nobody reads", true, false},
        {"a FIFO with a reader", true, true},
        {"a link to /dev/null", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(LogPath());
        if (c.fifo)
            ASSERT_EQ(mkfifo(LogPath().c_str(), 0600), 0);
        else
            std::filesystem::create_symlink("/dev/null", LogPath());
        // O_NONBLOCK keeps this read-side open from waiting for a writer; later, a read of 0 means
        // end of input with nothing written.
        const int reader = c.reader ? open(LogPath().c_str(), O_RDONLY | O_NONBLOCK) : -1;
        errno = 0;
        EXPECT_FALSE(AppendTestLog("\r\nline"));
        EXPECT_EQ(errno, kTestLogNotRegularFile);
        if (reader >= 0) {
            char byte;
            EXPECT_EQ(read(reader, &byte, 1), 0) << "something went into the FIFO";
            close(reader);
        }
    }
}

// Two forked stations wait on a pipe and start together. Each appends 300 lines of 200 fill
// characters: 'a' for station 0 and 'b' for station 1. The parent then checks for one header and
// whole lines, and 600 distinct prefixes.
TEST_F(TestLogTest, TwoStationsAppendingAtOnceKeepEveryLineWhole) {
    constexpr int kLinesEach = 300;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int station = 0; station < 2; ++station) {
        children[station] = fork();
        ASSERT_GE(children[station], 0);
        if (children[station] == 0) {
            // The child closes its copy of the write end; otherwise that copy would keep its own
            // read from ever seeing end of input.
            close(go[1]);
            char start;
            // Both stations start when the parent closes the pipe.
            if (read(go[0], &start, 1) != 0)
                _exit(2);
            for (int i = 0; i < kLinesEach; ++i) {
                const std::string line = "\r\nstation " + std::to_string(station) + " line " +
                                         std::to_string(i) + " " + std::string(200, 'a' + station);
                if (!AppendTestLog(line))
                    _exit(1);
            }
            _exit(0);
        }
    }
    close(go[0]);
    close(go[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    const std::string log = ReadFile(LogPath());
    ASSERT_EQ(log.compare(0, kTestLogHeader.size(), kTestLogHeader), 0) << log.substr(0, 100);
    std::string rest = log.substr(kTestLogHeader.size());
    std::set<std::string> seen;
    std::size_t at = 0;
    while (at < rest.size()) {
        ASSERT_EQ(rest.compare(at, 2, "\r\n"), 0) << "at " << at;
        const std::size_t next = rest.find("\r\n", at + 2);
        const std::string line = rest.substr(at + 2, next - at - 2);
        // "station " is 8 characters, so index 8 holds the station digit that picks the fill
        // expected at the line's end.
        const char fill = line.size() > 8 && line[8] == '1' ? 'b' : 'a';
        EXPECT_EQ(line.substr(line.size() - 200), std::string(200, fill)) << line;
        // A failed insert means a line was written twice; together with the count check below,
        // every line appears exactly once.
        EXPECT_TRUE(seen.insert(line.substr(0, line.size() - 200)).second) << line;
        // The last line has no CRLF after it, so find returns npos and the loop ends at the end of
        // the text.
        at = next == std::string::npos ? rest.size() : next;
    }
    EXPECT_EQ(seen.size(), 2u * kLinesEach);
}

} // namespace
