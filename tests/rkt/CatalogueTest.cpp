/*
 * Checks the message catalogue of the rkt tool: the console and log forms of each MessageId, where
 * the log file goes, and the asctime-style time text. ConsoleText returns a message's console
 * form. LogText writes the log form into a string and returns false for a message that has none.
 * Messages that name the firmware image take it from ToolState's imagePath, which the tests fill
 * before asking.
 */
#include "rkt/Catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

namespace {

ToolState ToolWithImage(const char *path) {
    ToolState tool{};
    // strcpy does not check length, so the caller must pass a path that fits imagePath.
    std::strcpy(tool.imagePath, path);
    return tool;
}

TEST(Catalogue, ConsoleAndLogTexts) {
    const ToolState tool = ToolWithImage("/tmp/fw.bin");
    struct Case {
        MessageId id;
        const char *console;
        const char *log; // nullptr: no log text
    } cases[] = {
        {MsgOpeningFile, "Opening file \"/tmp/fw.bin\"...", "Opening file \"/tmp/fw.bin\"..."},
        {MsgVerifyingHardwareVersion, "Veriying the hardware version...",
         "Veriying the hardware version..."},
        {MsgPassed, " PASSED\n", " PASSED\n"},
        {MsgFailed, " FAILED\n", " FAILED\n"},
        {MsgSkipped, " SKIPPED\n", " SKIPPED\n"},
        {MsgComPortOpened, "COM Port opened successfully\n", nullptr},
        {MsgInvalidCommandLine, "ERROR: Invalid Command Line\nTo see help, type \"rkt /h\"\n\n",
         "ERROR: Invalid Command Line\nTo see help, type \"rkt /h\"\n\n"},
        {MsgFileMissing, "ERROR: \"/tmp/fw.bin\" \n\t- FILE DOES NOT EXIST\n",
         "ERROR: \"/tmp/fw.bin\" \n\t- FILE DOES NOT EXIST\n"},
        {MsgDeviceNotFound, "ERROR: Device not found!\n", "ERROR: Device not found!\n"},
        {MsgOpeningComPort, "ERROR: Opening COM Port...\n", "ERROR: Opening COM Port...\n"},
        {MsgStartingDownload, "Starting the download process...\n",
         "Starting the download process...\n"},
    };
    // Each failure carries the numeric MessageId so the broken row can be found. The log text is
    // compared only when LogText reports that one exists.
    for (const auto &c : cases) {
        EXPECT_EQ(ConsoleText(c.id, tool), c.console) << int(c.id);
        std::string log;
        EXPECT_EQ(LogText(c.id, tool, log), c.log != nullptr) << int(c.id);
        if (c.log) {
            EXPECT_EQ(log, c.log) << int(c.id);
        }
    }
}

TEST(Catalogue, ProgressAndWarningAreConsoleOnly) {
    const ToolState tool{};
    // The progress form takes the current and total counts. It starts with a carriage return, so
    // each update overwrites the previous one on the same console line.
    EXPECT_EQ(ConsoleText(MsgDownloadProgress, tool, 3, 21), "\rDownloading firmware...3/21...");
    const std::string hyphens(58, '-');
    EXPECT_EQ(ConsoleText(MsgUnplugWarning, tool),
              "\n" + hyphens + "\nKINDLY DONOT UNPLUG THE READER DURING THE DOWNLOAD PROCESS\n" +
                  hyphens + "\n\n");
    std::string log;
    // Progress and the unplug warning exist only on the console, so LogText returns false for
    // both, even when the progress counts are passed.
    EXPECT_FALSE(LogText(MsgDownloadProgress, tool, log, 3, 21));
    EXPECT_FALSE(LogText(MsgUnplugWarning, tool, log));
}

TEST(Catalogue, CleanupLogFormEndsInTheSeparator) {
    const ToolState tool{};
    std::string separator;
    // The log separator is 66 repetitions of the same two-byte sequence.
    for (int i = 0; i < 66; ++i)
        separator += "\xC2\xAF";
    std::string log;
    ASSERT_TRUE(LogText(MsgFreeingMemory, tool, log));
    // Only the log form adds a blank line and the separator after the text; the console form ends
    // after a single newline.
    EXPECT_EQ(log, "Freeing up allocated memory...\n\n" + separator + "\n");
    EXPECT_EQ(ConsoleText(MsgFreeingMemory, tool), "Freeing up allocated memory...\n");
}

TEST(Catalogue, UsageFormsDifferInThreeLines) {
    const ToolState tool{};
    const std::string console = ConsoleText(MsgUsage, tool);
    std::string log;
    ASSERT_TRUE(LogText(MsgUsage, tool, log));
    // Both forms share this body. They differ in the USAGE line, where the log form drops the COM
    // and baud fields, and in the two example lines, which name different files.
    const std::string body =
        " Where,\n"
        "   \"rkt\" is the Application Name\n"
        "   \"[/<switch>]\" is optional. It accepts the following switches\n"
        "      \"/h\" -> Display this help\n"
        "      \"/s\" -> Silent Mode\n"
        "   \"<filename>.bin\" is the binary file to be sent to the device\n"
        "   \"[COM<x>]\" is the COM port number to which the serial device is connected. This is "
        "an optional field\n"
        "   \"[<Baudrate>]\" is the baudrate at which the serial device would be communicated. "
        "This is a mandatory field if COM<x> field exists.\n\n"
        "COMMAND LINE EXAMPLES:\n";
    EXPECT_EQ(console, "USAGE: \"rkt [/<switch>] <filename>.bin [COM<x>] [<Baudrate>]\"\n" + body +
                           "For USB devices\t: rkt sample.bin\n"
                           "For Serial devices\t: rkt sample.bin COM1 9600\n");
    EXPECT_EQ(log, "USAGE: \"rkt [/<switch>] <filename>.bin\"\n" + body +
                       "For USB devices\t: rkt SampleUsbFw.bin\n"
                       "For Serial devices\t: rkt SampleSerFw.bin COM1 9600\n");
}

TEST(Catalogue, BannerOnTheConsoleTimeStampInTheLog) {
    const ToolState tool{};
    const std::string banner = ConsoleText(MsgBanner, tool);
    // rfind from position 0 returns 0 only for a prefix match, so the banner must start with a
    // newline and then the title line.
    EXPECT_EQ(banner.rfind("\nRKT Console Application\n", 0), 0u) << banner;
    EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 6) << "title, three lines, blank";
    EXPECT_EQ(banner.substr(banner.size() - 2), "\n\n");

    std::string log;
    ASSERT_TRUE(LogText(MsgBanner, tool, log));
    // The log form is a time stamp in asctime layout (weekday, month, space-padded day, hh:mm:ss
    // and four-digit year) followed by a blank line. The test does not fix the time, so only the
    // layout is matched.
    EXPECT_TRUE(
        std::regex_match(log, std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ 123][0-9] "
                                         "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n\n")))
        << log;
}

// A copy of rkt in a folder of its own logs beside itself; what a package
// installed under /usr logs in the current directory.
TEST(Catalogue, LogBesideTheProgramUnlessAPackageInstalledIt) {
    struct Case {
        const char *moduleDir;
        bool beside;
    } cases[] = {
        {"/usr/bin/", false},      {"/usr/local/bin/", false}, {"/bin/", false},
        {"/sbin/", false},         {"/usr/lib/x/", false},     {"/opt/rkt/", true},
        {"/home/op/flash/", true}, {"/usrdata/rkt/", true},    {"/srv/bin/", true},
    };
    // In these cases, directories starting with /usr/, /bin/ or /sbin/ log in the current
    // directory. A look-alike does not count: "/usrdata/rkt/" and "/srv/bin/" still log beside the
    // program.
    for (const Case &c : cases)
        EXPECT_EQ(LogBesideProgram(c.moduleDir), c.beside) << c.moduleDir;
}

TEST(Catalogue, AsctimeLayout) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // tm_mon counts from zero, so 11 is December, and tm_wday 6 gives "Sat".
    t.tm_mon = 11;
    t.tm_mday = 5;
    t.tm_wday = 6;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 3;
    // The day of the month is padded with a space to two characters, and hours, minutes and
    // seconds are padded with zeros. The text ends in a newline, and day 12 then fills both day
    // positions.
    EXPECT_EQ(AsctimeText(t), "Sat Dec  5 09:07:03 2026\n");
    t.tm_mday = 12;
    EXPECT_EQ(AsctimeText(t), "Sat Dec 12 09:07:03 2026\n");
}

} // namespace
