/*
 * Drives the two file stages, hardwareVersionStage and loadImage, on an image written into a
 * temporary directory, and compares every text they log. The fixture runs silent with a RunLog
 * owned by the test, so log->Block() returns the whole output. The reader's version query is the
 * static Query, which hands back the scripted reported bytes and answer. Tests that loop over
 * cases call SetUp and TearDown themselves to give each case a fresh state and log, then call
 * SetUp once more before the framework's own TearDown.
 */
#include "rkt/ImageFile.h"
#include "rkt/ImageBuilder.h"
#include "rkt/RunLog.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace {

// The file side of the stages, with the reader's answer scripted. The run is
// silent and its log is a file of the test, so the log shows every text.
class ImageFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // ResetToolState comes first so that no setting from an earlier case survives. imagePath
        // is filled with strcpy into the tool's own array, so the temporary path must fit in it.
        ResetToolState(tool);
        tool.silent = true;
        log.emplace();
        tool.logFile = &*log;
        std::strcpy(tool.imagePath, (dir / "fw.bin").c_str());
        reported = {};
        answer = VersionQuery::Read;
    }
    void TearDown() override { log.reset(); }

    std::string Texts() const { return log->Block(); }
    std::string Opening() const {
        return "Opening file \"" + std::string(tool.imagePath) + "\"...";
    }
    void Write(const std::string &bytes) { testsupport::WriteFile(dir / "fw.bin", bytes); }

    // Static, and using static data, so it can be passed to hardwareVersionStage as a plain
    // function. It copies eight bytes of reported whatever answer it returns.
    static VersionQuery Query(ToolState &, std::uint8_t (&version)[8]) {
        std::memcpy(version, reported.data(), 8);
        return answer;
    }

    testsupport::TempDir dir{"rkt-image"};
    std::optional<RunLog> log;
    ToolState tool;
    // Inline statics outlive each test, which is why SetUp resets both of them.
    static inline std::array<std::uint8_t, 8> reported{};
    static inline VersionQuery answer = VersionQuery::Read;
};

TEST_F(ImageFileTest, HardwareVersionStage) {
    const std::string verify = "Reading the bin file...\nVeriying the hardware version...";
    struct Case {
        const char *name;
        std::optional<std::string> file;
        // A reported version given with fewer than eight bytes is zero-filled by the aggregate.
        // The short-file case relies on this: "ABC" from the file is compared with A, B, C and
        // five zeros.
        std::array<std::uint8_t, 8> reported;
        VersionQuery answer;
        bool passed;
        std::string texts; // behind "Opening file ..."
    } cases[] = {
        {"equal",
         std::string("ABCDEFGH...."),
         {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
         VersionQuery::Read,
         true,
         " PASSED\n" + verify + " PASSED\n"},
        {"different",
         std::string("ABCDEFGH"),
         {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'X'},
         VersionQuery::Read,
         false,
         " PASSED\n" + verify + " FAILED\n"},
        {"short file compares with zeros behind",
         std::string("ABC"),
         {'A', 'B', 'C'},
         VersionQuery::Read,
         true,
         " PASSED\n" + verify + " PASSED\n"},
        {"query failed",
         std::string("ABCDEFGH"),
         {},
         VersionQuery::Failed,
         false,
         " PASSED\n" + verify + " FAILED\n"},
        {"loader refuses the query",
         std::string("ABCDEFGH"),
         {},
         VersionQuery::Refused,
         true,
         " PASSED\n" + verify + " SKIPPED\n"},
        {"empty file",
         std::string(),
         {},
         VersionQuery::Read,
         false,
         " PASSED\nERROR: The file does not contain any info\n FAILED\n"},
        {"missing file", std::nullopt, {}, VersionQuery::Read, false, ""},
    };
    for (const Case &c : cases) {
        SetUp();
        // Removing the file first gives the missing-file case no file, and every other case writes
        // its own.
        std::filesystem::remove(dir / "fw.bin");
        if (c.file)
            Write(*c.file);
        reported = c.reported;
        answer = c.answer;
        // A refused query passes with SKIPPED and a failed query fails. An empty file fails with
        // its own error line before the verify line is printed.
        EXPECT_EQ(hardwareVersionStage(tool, Query), c.passed) << c.name;
        std::string expected = Opening() + c.texts;
        // A file that cannot be opened fails at "Opening file", and the stage then adds its own
        // FAILED line.
        if (!c.file)
            expected += " FAILED\nERROR: \"" + std::string(tool.imagePath) +
                        "\" \n\t- FILE DOES NOT EXIST\n FAILED\n";
        EXPECT_EQ(Texts(), expected) << c.name;
        TearDown();
    }
    SetUp();
}

// A zero-length payload leaves a file that is only the header, which loadImage reports like an
// empty file.
TEST_F(ImageFileTest, ImageWithoutPayloadHasNoInfo) {
    image::ImageLayout layout;
    layout.payloadLength = 0;
    const std::vector<std::uint8_t> file = image::BuildImage(layout);
    Write(std::string(file.begin(), file.end()));
    LoadedImage loaded;
    EXPECT_FALSE(loadImage(tool, image::PathKind::Serial, loaded));
    EXPECT_EQ(Texts(), Opening() + " PASSED\nERROR: The file does not contain any info\n");
}

// A FIFO, a device or a directory in the image's place is no image, as on
// the command line, and neither stage waits for it.
TEST_F(ImageFileTest, FileThatIsNotRegularIsNoImage) {
    // Each entry is made before SetUp, which never touches fw.bin. The symlink to /dev/zero stands
    // in as a device.
    for (const char *kind : {"fifo", "device", "directory"}) {
        SCOPED_TRACE(kind);
        std::filesystem::remove(dir / "fw.bin");
        if (kind == std::string("fifo"))
            ASSERT_EQ(mkfifo((dir / "fw.bin").c_str(), 0600), 0);
        else if (kind == std::string("device"))
            std::filesystem::create_symlink("/dev/zero", dir / "fw.bin");
        else
            std::filesystem::create_directory(dir / "fw.bin");

        SetUp();
        const std::string missing =
            " FAILED\nERROR: \"" + std::string(tool.imagePath) + "\" \n\t- FILE DOES NOT EXIST\n";
        // Opening a FIFO for reading blocks until a writer appears, so a stage that returns here
        // did not wait on it.
        EXPECT_FALSE(hardwareVersionStage(tool, Query));
        // hardwareVersionStage ends with a FAILED line of its own; loadImage does not add one.
        EXPECT_EQ(Texts(), Opening() + missing + " FAILED\n");
        TearDown();
        SetUp();
        LoadedImage loaded;
        EXPECT_FALSE(loadImage(tool, image::PathKind::Usb, loaded));
        EXPECT_EQ(Texts(), Opening() + missing);
        TearDown();
    }
    std::filesystem::remove(dir / "fw.bin");
    SetUp();
}

// 1024 payload bytes give a transfer of 5376 = 1500h, which divides into 21 blocks of 256.
TEST_F(ImageFileTest, SerialImageLoadsWithItsBlockTable) {
    image::ImageLayout layout;
    layout.payloadLength = 1024;
    const std::vector<std::uint8_t> file = image::BuildImage(layout);
    Write(std::string(file.begin(), file.end()));
    LoadedImage loaded;
    ASSERT_TRUE(loadImage(tool, image::PathKind::Serial, loaded));
    EXPECT_EQ(loaded.transferLength, 5376u);
    EXPECT_EQ(loaded.blocks.blockCount, 21);
    EXPECT_EQ(loaded.blocks.totalLength, 5376);
    EXPECT_EQ(Texts(), Opening() + " PASSED\nReading the bin file...\n"
                                   "Number of bytes in the firmware = 1500h\n"
                                   "Validating SIGN#1... PASSED\nValidating SIGN#2... PASSED\n"
                                   "Validating Firmware Type... PASSED\n");
}

// Each case breaks one mark: SIGN#1 is the signature, SIGN#2 the valid mark, and Firmware Type the
// interface tag checked against the path. The default payload lays out to 1400h (5120), and no
// check runs after the first failure.
TEST_F(ImageFileTest, MarksAreReportedInOrderAndTheFirstFailureEnds) {
    struct Case {
        image::ImageLayout layout;
        image::PathKind path;
        std::string texts;
    } cases[] = {
        {{.signature = false, .validMark = false},
         image::PathKind::Serial,
         "Validating SIGN#1... FAILED\nERROR: The binary is not valid\n"},
        {{.interfaceTag = "_USB", .validMark = false},
         image::PathKind::Serial,
         "Validating SIGN#1... PASSED\nValidating SIGN#2... FAILED\n"
         "ERROR: The binary is not valid\n"},
        {{.interfaceTag = "_SER"},
         image::PathKind::Usb,
         "Validating SIGN#1... PASSED\nValidating SIGN#2... PASSED\n"
         "Validating Firmware Type... FAILED\nERROR: The binary is not valid\n"},
    };
    for (const Case &c : cases) {
        SetUp();
        const std::vector<std::uint8_t> file = image::BuildImage(c.layout);
        Write(std::string(file.begin(), file.end()));
        LoadedImage loaded;
        EXPECT_FALSE(loadImage(tool, c.path, loaded));
        EXPECT_EQ(Texts(), Opening() +
                               " PASSED\nReading the bin file...\n"
                               "Number of bytes in the firmware = 1400h\n" +
                               c.texts);
        TearDown();
    }
    SetUp();
}

} // namespace
