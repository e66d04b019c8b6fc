/*
 * Unit tests for three test-run helpers: padding the expected major and minor version fields in
 * the dialog, building the PSN field of a log record, and wording the message shown when the test
 * log cannot be written. Each test starts from a reset station state and a cleared dialog, because
 * the helpers both read and write that shared state.
 */
#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "station/StationState.h"
#include "station/TestLog.h"
#include "station/TestRun.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace dlg;

class TestRunUnitTest : public ::testing::Test {
  protected:
    // Runs before each test so that dialog text and station fields left by one test do not carry
    // over into the next.
    void SetUp() override {
        ResetStation();
        TheDialog().Clear();
    }
};

TEST_F(TestRunUnitTest, ExpectedVersionIsPaddedToTwoDigitsEach) {
    struct Case {
        const char16_t *mj, *mi;
        const char16_t *mjAfter, *miAfter;
        const char *digits;
    } cases[] = {
        {u"1", u"", u"01", u"00", "0100"},
        {u"", u"", u"00", u"00", "0000"},
        {u"12", u"34", u"12", u"34", "1234"},
        {u"7", u"5", u"07", u"05", "0705"},
    };
    // The cases share one test with no reset between them, so each case sets both fields before
    // normalising.
    for (const Case &c : cases) {
        SCOPED_TRACE(text::Narrow(c.mj) + "/" + text::Narrow(c.mi));
        TheDialog().SetText(IDC_MJ, c.mj);
        TheDialog().SetText(IDC_MI, c.mi);
        NormaliseExpectedVersion();
        EXPECT_EQ(TheDialog().Text(IDC_MJ), c.mjAfter);
        EXPECT_EQ(TheDialog().Text(IDC_MI), c.miAfter);
        // The four digits are major then minor. For example, "7" and "5" become "07" and "05",
        // giving 0705.
        EXPECT_EQ(std::string(Station().expectedVersionDigits, 4), c.digits);
    }
}

TEST_F(TestRunUnitTest, PsnFieldIsTheTailFromTheLastBlankAndItsMark) {
    struct Case {
        const char16_t *text;
        std::size_t maxBytes;
        const char *mark;
        const char *field;
    } cases[] = {
        {u" PSN (hex): 0123ABCD", 21, "(h)", " 0123ABCD(h)"},
        {u" PSN (dec): 0019114957", 23, "(d)", " 0019114957(d)"},
        {u"", 21, "(h)", "(h)"},                                 // an emptied record
        {u"NOBLANKS", 21, "(d)", "(d)"},                         // nothing from a blank on
        {u" PSN (hex): 0123ABCD99", 21, "(h)", " 0123ABCD9(h)"}, // read as 21 bytes at most
    };
    for (const Case &c : cases) {
        // The text is copied into a zeroed 46-unit buffer, and PsnLogField gets that length
        // separately from the byte limit it may read.
        char16_t psn[46] = {};
        text::CopyWide(c.text, psn);
        // In the last case the 22-character text is read only up to 21, so the tail from its last
        // blank is " 0123ABCD9", with the mark appended.
        EXPECT_EQ(PsnLogField(psn, std::size(psn), c.maxBytes, c.mark), c.field)
            << text::Narrow(c.text);
    }
}

TEST_F(TestRunUnitTest, LogFailureTextNamesTheFileAndTheReason) {
    // EACCES must appear as its strerror text, "Permission denied", beside the log's full path
    // under the current directory.
    const std::string text = text::Narrow(TestLogFailureText(EACCES));
    EXPECT_NE(text.find((std::filesystem::current_path() / "LogQVO.txt").string()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    EXPECT_NE(text.find("not logged"), std::string::npos) << text;

    // kTestLogNotRegularFile is passed where errno values go, and its message names the file by
    // its bare name.
    const std::string fifo = text::Narrow(TestLogFailureText(kTestLogNotRegularFile));
    EXPECT_NE(fifo.find("LogQVO.txt: it is not a regular file."), std::string::npos) << fifo;
}

} // namespace
