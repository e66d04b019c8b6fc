/*
 * Drives StartTest end to end against the dialog records alone. USB readers are served by a
 * private pcscd and serial readers are simulated, and the beep is recorded into a wav file in a
 * private working directory. Each test first scans as the window would, which fills the station
 * state and the drivers. It then runs with the version boxes as typed. Afterwards it checks step
 * colours, status text, the last log line, beep length, run time and the facts of the last run.
 * Message boxes are collected rather than shown, so a test can assert that none appeared.
 */
#include "common/FixedText.h"
#include "panel/Beep.h"
#include "panel/Dialog.h"
#include "station/KindSelection.h"
#include "station/PcscDiscovery.h"
#include "station/SerialDrivers.h"
#include "station/SerialSweep.h"
#include "station/StationState.h"
#include "station/TestRun.h"
#include "station/TestRunFacts.h"
#include "station/UnrestoredPages.h"
#include "station/WindowSteps.h"
#include "tests/support/PcscStation.h"
#include "tests/support/SerialStation.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace dlg;
using pcscsim::ReaderScript;

// StartTest over the dialog records alone, against a private pcscd and
// simulated serial readers; the run's beep is recorded into a file.
class TestRunStationTest : public ::testing::Test {
  protected:
    // The working directory is switched because the run writes its log and its unrestored-pages
    // file there, and the tests read both back from work_.
    void SetUp() override {
        previousDir_ = std::filesystem::current_path();
        std::filesystem::current_path(work_.Path());
        const std::string beep = "file:FILE=" + (work_ / "beep.wav").string() + ",FORMAT=wav";
        // Sends the beep to a wav file in the work directory, which BeepMs measures.
        setenv(kBeepDeviceVariable, beep.c_str(), 1);
        ResetStation();
        TheDialog().Clear();
        TheDialog().SetMessageBoxHandler([this](std::u16string_view text, MessageIcon) {
            boxes_.push_back(text::Narrow(text));
        });
    }
    // The handler captures this, so it is cleared before the fixture goes away.
    void TearDown() override {
        TheDialog().SetMessageBoxHandler(nullptr);
        std::filesystem::current_path(previousDir_);
        unsetenv(kBeepDeviceVariable);
    }

    // What the window does for a scan, on this thread.
    void Scan(std::vector<ReaderScript> usb) {
        // emplace destroys any earlier PC/SC station before starting one that serves these USB
        // readers.
        pcsc_.emplace(std::move(usb));
        // The same order as the window's scan: reset, discover PC/SC readers, sweep serial ports,
        // then show the result.
        ResetWindow();
        DiscoverPcscReaders();
        SweepSerialPorts();
        ShowScanResult();
    }
    // Start Test with the version boxes as the operator typed them.
    void Run(const char16_t *mj = u"01", const char16_t *mi = u"05") {
        TheDialog().SetText(IDC_MJ, mj);
        TheDialog().SetText(IDC_MI, mi);
        // StartTest is timed so tests can check that the run lasted at least as long as its beep.
        const auto start = std::chrono::steady_clock::now();
        StartTest();
        runTime_ = std::chrono::steady_clock::now() - start;
    }
    std::string LastLogLine() {
        const std::string log = testsupport::ReadFile(work_ / "LogQVO.txt");
        // Every record starts with CRLF, so the last record follows the last CRLF; no CRLF gives
        // an empty string.
        const std::size_t at = log.rfind("\r\n");
        return at == std::string::npos ? std::string() : log.substr(at + 2);
    }
    // Milliseconds of 48 kHz 16-bit mono in the recorded beep (44-byte header).
    double BeepMs() {
        const std::size_t bytes = testsupport::ReadFile(work_ / "beep.wav").size();
        // For example, 200 ms at 48 kHz is 9600 samples of 2 bytes, so 19244 bytes in all.
        return bytes < 44 ? 0 : (bytes - 44) / 2.0 / kBeepSampleRate * 1000;
    }

    testsupport::TempDir work_{"testrun"};
    std::filesystem::path previousDir_;
    testsupport::SerialStation serial_;
    std::optional<testsupport::PcscStation> pcsc_;
    std::vector<std::string> boxes_;
    std::chrono::steady_clock::duration runTime_{};
};

// A passing USB run plays one 200 ms tone, logs the typed version with PASS, and shows the card's
// UID. It re-enables the controls, puts focus on the major box and drops the wait cursor.
TEST_F(TestRunStationTest, PassingRunBeepsOnceAndReadiesTheWindow) {
    Scan({pcscsim::NfcUsbReader()});
    Run();
    EXPECT_EQ(Station().stepColour[Summary], ColourPass);
    EXPECT_NEAR(BeepMs(), 200, 1);
    EXPECT_GE(runTime_, std::chrono::milliseconds(200));
    EXPECT_TRUE(LastLogLine().ends_with("\t01.05\tPASS\tNFC - USB"))
        << testsupport::Hex(LastLogLine());
    EXPECT_EQ(text::Narrow(TheDialog().Text(IDC_STATUS)), " UID: 04A1B2C3D4E5F6");
    for (int id : {IDC_START_TEST, IDC_READER_SCAN, IDC_RADIO_NFC_USB, IDC_MJ, IDC_MI})
        EXPECT_TRUE(TheDialog().IsEnabled(id)) << id;
    EXPECT_EQ(TheDialog().Focus(), IDC_MJ);
    EXPECT_FALSE(TheDialog().WaitCursor());
    EXPECT_TRUE(boxes_.empty());
}

// With the version check ticked, the boxes are normalised ("1" to "01", empty to "00"), so the
// expected digits are "0100"; against the reader's 01.05 the step fails. Unticked, the boxes stay
// as typed, nothing is expected, and the step keeps colour 0.
TEST_F(TestRunStationTest, VersionBoxesAreReadOnlyWhenFwVersionIsTicked) {
    Scan({pcscsim::NfcUsbReader()});
    Run(u"1", u"");
    EXPECT_EQ(TheDialog().Text(IDC_MJ), u"01");
    EXPECT_EQ(TheDialog().Text(IDC_MI), u"00");
    EXPECT_EQ(std::string(Station().expectedVersionDigits, 4), "0100");
    EXPECT_EQ(Station().stepColour[FwVersion], ColourFail);

    // Clears the digits the first run left, so the second run shows that it sets none.
    std::memset(Station().expectedVersionDigits, 0, 4);
    TheDialog().SetCheck(IDC_CHK_FW_VERSION, BST_UNCHECKED);
    Run(u"1", u"");
    EXPECT_EQ(TheDialog().Text(IDC_MJ), u"1");
    EXPECT_EQ(TheDialog().Text(IDC_MI), u"");
    EXPECT_EQ(std::string(Station().expectedVersionDigits, 4), std::string(4, '\0'));
    EXPECT_EQ(Station().stepColour[FwVersion], 0u);
    EXPECT_EQ(Station().stepColour[Summary], ColourPass);
}

// The log's type text follows the reader name: the first name gets the "(CCID)" detail, the second
// none.
TEST_F(TestRunStationTest, SharedModeVarnexUsbReaderLogsItsPortText) {
    struct Case {
        const char *name;
        const char *tail;
    } cases[] = {
        {"Varnex Series USB Reader", "\tPASS\tVarnex Series - USB (CCID)"},
        {"Varnex Series USB 00000000", "\tPASS\tVarnex Series - USB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pcsc_.reset();
        Scan({pcscsim::VarnexUsbReader(c.name)});
        Run();
        EXPECT_TRUE(LastLogLine().ends_with(c.tail)) << testsupport::Hex(LastLogLine());
    }
}

// Stopping pcscd after the scan cuts the run off from the reader. readerLeft stays false because
// the service went, not the reader, and the record is emptied. The failure beep lasts 300 ms in
// all, and the log gets an empty serial and version 00.00.
TEST_F(TestRunStationTest, VarnexUsbReaderGoneEmptiesItsRecordAndFails) {
    Scan({pcscsim::VarnexUsbReader()});
    pcsc_->StopPcscd();
    Run();
    EXPECT_FALSE(LastTestRun().readerLeft) << "pcscd went, not the reader";
    const ReaderRecord &record = Station().pcscReaders[Station().firstIndex[VarnexUsb]];
    EXPECT_EQ(record.kind, None);
    EXPECT_EQ(record.psnHexText[0], u'\0');
    EXPECT_EQ(Station().stepColour[Summary], ColourFail);
    EXPECT_NEAR(BeepMs(), 300, 1) << "two short beeps: tone, pause, tone";
    EXPECT_GE(runTime_, std::chrono::milliseconds(300));
    EXPECT_TRUE(LastLogLine().ends_with("\t(h) /(d)\t00.00\tFAIL\tVarnex Series - USB"))
        << testsupport::Hex(LastLogLine());
}

// Two readers of the same kind: the sweep keeps COM3's data in the slot, while the driver keeps
// COM5's port name.
TEST_F(TestRunStationTest, SerialRunGoesToThePortTheDriverRemembers) {
    serial_.AddNfc(3, 9600, {.psn = "33333333"});
    serial_.AddNfc(5, 9600, {.psn = "55555555"});
    Scan({pcscsim::ForeignReader()});
    const std::uint32_t slot = Station().firstIndex[NfcSerial];
    ASSERT_EQ(text::Narrow(text::View(Station().serialReaders[slot].psnHexText)),
              " PSN (hex): 33333333");
    const std::size_t com3Before = serial_.Reader(3).Commands().size();

    Run(u"01", u"02");
    // The reader on COM5 was identified last in the sweep; its data lands in
    // the slot of the first one found.
    EXPECT_EQ(text::Narrow(text::View(Station().serialReaders[slot].psnHexText)),
              " PSN (hex): 55555555");
    EXPECT_NE(LastLogLine().find(" 55555555(h)"), std::string::npos)
        << testsupport::Hex(LastLogLine());
    // The command count taken after the scan is unchanged, so the run sent nothing to COM3.
    EXPECT_EQ(serial_.Reader(3).Commands().size(), com3Before);
    EXPECT_EQ(Station().stepColour[Summary], ColourPass);
    EXPECT_EQ(text::View(NfcSerialDriver().portName), u"COM5");
}

// A reader gone after a passing run: its port no longer opens, and the
// status field must not show the card of the run before.
// The cable pulled out as the card takes the pattern: the run says the
// reader left, and the page's own bytes wait, by the card's UID, for the
// card's next test.
TEST_F(TestRunStationTest, SerialReaderPulledOutMidPageWriteKeepsThePagesBytes) {
    serialsim::VarnexReader &reader = serial_.AddVarnex(3, 115200);
    Scan({pcscsim::ForeignReader()});
    SelectReaderKind(VarnexSerial);
    TheDialog().SetCheck(IDC_CHK_GET_UID, BST_CHECKED);
    TheDialog().SetCheck(IDC_CHK_WRITE_READ, BST_CHECKED);
    // Page 9 is copied before the run so it can be compared with the bytes saved for the card.
    const auto own = reader.Card().Page(9);
    // The reader disappears in place of answering WritePage, after the pattern has reached the
    // card.
    reader.AddFault(serialsim::Fault::VanishInstead("WritePage"));

    Run();
    EXPECT_EQ(Station().stepColour[Summary], ColourFail);
    EXPECT_EQ(TheDialog().Text(IDC_STATUS), kReaderLeftLine);
    const TestRunFacts &facts = LastTestRun();
    EXPECT_TRUE(facts.readerLeft);
    ASSERT_TRUE(facts.page);
    // The write went out, but no answer came back, so whether the page was restored is unknown.
    EXPECT_EQ(facts.page->left, PageLeft::Unknown) << "the write went out, its answer never came";
    EXPECT_EQ(reader.Card().Page(9), (std::array<std::uint8_t, 4>{0x31, 0x32, 0x33, 0x34}));
    ASSERT_FALSE(facts.uidHex.empty());
    EXPECT_EQ(
        UnrestoredPageIn(testsupport::ReadFile(work_ / kUnrestoredPagesFileName), facts.uidHex),
        PageBytes(own));
    EXPECT_TRUE(LastLogLine().find("\tFAIL\t") != std::string::npos) << LastLogLine();
}

// The port's device gone between the scan and the test: the status says
// the reader was pulled out, never the UID of the run before.
TEST_F(TestRunStationTest, SerialReaderGoneSaysSoAndShowsNoStaleUid) {
    // Three serial readers on COM1, COM3 and COM4. For each kind, a first run must read a real
    // UID; then its port's device is removed and the second run must fail with the reader-left
    // line.
    serial_.AddLegic(1);
    serial_.AddVarnex(3, 115200);
    serial_.AddNfc(4, 9600);
    Scan({pcscsim::ForeignReader()});
    const struct {
        ReaderKind kind;
        unsigned com;
    } cases[] = {{VarnexSerial, 3}, {NfcSerial, 4}, {LegicSerial, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.com);
        SelectReaderKind(c.kind);
        Run();
        const std::string read = text::Narrow(TheDialog().Text(IDC_STATUS));
        ASSERT_TRUE(read.starts_with(" UID: ") && read != " UID: ERROR") << read;
        EXPECT_FALSE(LastTestRun().readerLeft);

        // Removing the port's path makes it fail to open, as an unplugged device would.
        std::filesystem::remove(serial_.PortPath(c.com));
        Run();
        EXPECT_EQ(Station().stepColour[Summary], ColourFail);
        EXPECT_EQ(TheDialog().Text(IDC_STATUS), kReaderLeftLine);
        EXPECT_TRUE(LastTestRun().readerLeft);
        EXPECT_TRUE(LastLogLine().find("\tFAIL\t") != std::string::npos) << LastLogLine();
    }
}

} // namespace
