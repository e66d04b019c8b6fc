/*
 * Tests for AppendWhole, which appends one record to a file and reports why through a string when
 * it cannot. The tests check that records land after the existing content, that a write cut short
 * leaves the file as it was, and that directories, missing paths, FIFOs and devices are refused
 * with a fixed reason. Each test works in a temporary directory of its own.
 */
#include "station/WholeAppend.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

class WholeAppendTest : public ::testing::Test {
  protected:
    // The file need not exist; the first append creates it.
    std::string Path() const { return (dir_ / "records.jsonl").string(); }
    testsupport::TempDir dir_{"whole-append"};
};

TEST_F(WholeAppendTest, CreatesTheFileAndAppendsAfterWhatItHolds) {
    std::string why;
    ASSERT_TRUE(AppendWhole(Path().c_str(), "{\"a\":1}\n", &why)) << why;
    ASSERT_TRUE(AppendWhole(Path().c_str(), "{\"b\":2}\n", &why)) << why;
    EXPECT_EQ(ReadFile(Path()), "{\"a\":1}\n{\"b\":2}\n");
    struct stat info {};
    ASSERT_EQ(stat(Path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(WholeAppendTest, PartOfARecordThatDidNotFitIsTakenBack) {
    // A file size limit cuts the write short after 10 of the record's bytes,
    // as a full disk would.
    testsupport::WriteFile(Path(), "earlier record\n");
    // The size limit is set in a forked child so that it never affects the test process itself.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead
        // of killing the child.
        signal(SIGXFSZ, SIG_IGN);
        // 25 bytes minus the 15 of "earlier record\n" leaves room for only 10 of the 51-byte
        // record.
        const rlimit limit{25, 25};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string why;
        const bool written = AppendWhole(Path().c_str(), std::string(50, 'x') + "\n", &why);
        // The exit code carries the outcome to the parent: 0 if written, 1 if refused with the
        // expected reason, 2 for any other reason.
        _exit(written ? 0 : why == "File too large" ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Only the earlier record may remain, so the 10 bytes that did fit must have been removed.
    EXPECT_EQ(ReadFile(Path()), "earlier record\n");
}

TEST_F(WholeAppendTest, WhatIsNoWritableRegularFileIsRefusedWithTheReason) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path readFifo = dir_ / "read-fifo";
    ASSERT_EQ(mkfifo(readFifo.c_str(), 0600), 0);
    // With a reader a FIFO would open; it must be refused all the same.
    const int reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fs::create_directory(dir_ / "dir");
    const struct {
        fs::path path;
        const char *why;
    } cases[] = {
        {dir_ / "dir", "Is a directory"},
        {dir_ / "no/such/dir/records.jsonl", "No such file or directory"},
        // Without a reader the open does not wait for one.
        {fifo, "not a regular file"},
        {readFifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
    };
    // Each case must fail with why set to exactly the listed text; the first two are errno
    // strings.
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(AppendWhole(c.path.c_str(), "record\n", &why)) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
    }
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0); // nothing went down the FIFO
    close(reader);
}

} // namespace
