/*
 * Runs each serial reader family's test procedure (Varnex, NFC, LEGIC) against simulated readers
 * and checks the step results on the dialog, the status text and the commands each reader
 * received. Each test adds a reader to the SerialStation fixture, identifies it with the family's
 * Identify call so that a station slot and the driver point at that port, and usually clears the
 * reader's record so that only the procedure's commands remain. Then it runs the family's Test
 * procedure. Station and dialog state are process-wide, so SetUp resets them, and every looping
 * case calls ResetStation again. SetUp also runs each test inside a temporary working directory.
 */
#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "station/SerialDrivers.h"
#include "station/SerialSweep.h"
#include "station/SerialTests.h"
#include "station/StationState.h"
#include "tests/support/SerialStation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

using serialsim::LegicModule;
using serialsim::NfcReader;
using serialsim::UltralightCard;
using serialsim::VarnexReader;

// The port used by the single-reader tests, matching the u"COM3" they pass to the Identify calls;
// the looping tests add the case index to it so that each case gets a port of its own.
constexpr unsigned kCom = 3;
// Page 9 as each card starts. A procedure that restores the page leaves exactly these bytes there,
// and the restoring write must carry them.
const std::array<std::uint8_t, 4> kPage9{0xA0, 0xA1, 0xA2, 0xA3};

// Cards start with page 9 set to kPage9; tests then change writable, present or shortFirstRead on
// the copy before handing it to a reader.
UltralightCard Card(std::vector<std::uint8_t> uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}) {
    UltralightCard card;
    card.uid = std::move(uid);
    card.SetPage(9, kPage9);
    return card;
}

class SerialProcedureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A run that cannot restore a page keeps its bytes beside the logs.
        previousDir_ = std::filesystem::current_path();
        std::filesystem::current_path(work_.Path());
        // Station() keeps slots, colours and texts from the previous test unless it is reset here.
        ResetStation();
        dlg::TheDialog().Clear();
        // FW Version, Get UID and Write/Read start ticked. The expected outcomes show that Connect
        // Card and Summary, held indeterminate by Tick, report even when everything else is
        // unticked.
        Tick(true, true, true);
        // These digits match the v01.05 that the simulated Varnex reader reports in the sweep
        // tests. The NFC tests overwrite them with "0102" after identifying.
        std::memcpy(Station().expectedVersionDigits, "0105", 4);
    }
    void TearDown() override { std::filesystem::current_path(previousDir_); }

    static void Tick(bool fw, bool uid, bool writeRead) {
        // Only the three optional steps follow the arguments; Connect Card and Summary are always
        // set indeterminate.
        auto box = [](bool on) { return on ? dlg::BST_CHECKED : dlg::BST_UNCHECKED; };
        dlg::TheDialog().SetCheck(dlg::IDC_CHK_FW_VERSION, box(fw));
        dlg::TheDialog().SetCheck(dlg::IDC_CHK_CONNECT_CARD, dlg::BST_INDETERMINATE);
        dlg::TheDialog().SetCheck(dlg::IDC_CHK_GET_UID, box(uid));
        dlg::TheDialog().SetCheck(dlg::IDC_CHK_WRITE_READ, box(writeRead));
        dlg::TheDialog().SetCheck(dlg::IDC_CHK_SUMMARY, dlg::BST_INDETERMINATE);
    }

    // PASS, FAIL or "" (not run) per step, read from label and colour together.
    static std::string Outcome(TestStep step) {
        const std::u16string label = dlg::TheDialog().Text(ResultLabelOf(step));
        const std::uint32_t colour = Station().stepColour[step];
        // A step passes only when both its colour and its label say PASS. Colour 0 means the step
        // never ran. Any other pairing, such as a pass colour with the fail text, yields
        // "mismatch", so the expected vector shows the disagreement.
        if (colour == ColourPass && label == kPassText)
            return "PASS";
        if (colour == ColourFail && label == kFailText)
            return "FAIL";
        if (colour == 0)
            return "";
        return "mismatch";
    }
    static std::vector<std::string> Outcomes() {
        return {Outcome(FwVersion), Outcome(ConnectCard), Outcome(GetUid), Outcome(WriteRead),
                Outcome(Summary)};
    }
    static std::u16string StatusLine() { return Station().statusText; }
    static std::u16string StatusField() { return dlg::TheDialog().Text(dlg::IDC_STATUS); }

    // How many times each named command reached the reader.
    static long Count(const serialsim::SimulatedReader &reader, const std::string &name) {
        // The command names are counted with std::count, so a command that was never sent gives 0.
        const auto names = reader.CommandNames();
        return std::count(names.begin(), names.end(), name);
    }

    testsupport::TempDir work_{"procedure"};
    std::filesystem::path previousDir_;
    testsupport::SerialStation station;
};

using Steps = std::vector<std::string>;

// ---- Varnex Series serial reader ----

TEST_F(SerialProcedureTest, VarnexPassesEveryStepAndRestoresThePage) {
    VarnexReader &reader = station.AddVarnex(kCom, 115200);
    reader.SetCard(Card({1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(IdentifyVarnexSerial(0, u"COM3", 115200), 1);
    // Points the Varnex family at slot 0, where the identify call above recorded the reader.
    Station().firstIndex[VarnexSerial] = 0;
    // Clears the query that identification sent, so that CommandNames lists only what the
    // procedure sends.
    reader.ClearRecord();

    TestVarnexSerialReader();

    EXPECT_EQ(Outcomes(), (Steps{"PASS", "PASS", "PASS", "PASS", "PASS"}));
    // The reader sends an 8-byte UID least significant byte first; the
    // line shows it as the card states it.
    EXPECT_EQ(StatusLine(), u" UID: 0102030405060708");
    EXPECT_EQ(reader.Card().Page(9), kPage9);
    // The expected order is: activate, read the UID, save page 9, write the pattern, read it back,
    // write the saved bytes back, then deactivate.
    EXPECT_EQ(reader.CommandNames(),
              (std::vector<std::string>{"ActivateCard", "GetUid", "ReadPage", "WritePage",
                                        "ReadPage", "WritePage", "DeactivateCard"}));
    EXPECT_EQ(StatusField(), u" Testing VOR Serial Reader");
}

TEST_F(SerialProcedureTest, VarnexUntickedStepsStayBlank) {
    // No card is set here, and with every optional box unticked the reader is still expected to
    // pass Connect Card and Summary.
    station.AddVarnex(kCom, 9600);
    ASSERT_EQ(IdentifyVarnexSerial(0, u"COM3", 9600), 1);
    Tick(false, false, false);
    TestVarnexSerialReader();
    EXPECT_EQ(Outcomes(), (Steps{"", "PASS", "", "", "PASS"}));
    // The UID cell stays blank when unticked, and so does the UID line.
    EXPECT_EQ(StatusLine(), u"");
}

TEST_F(SerialProcedureTest, VarnexReadBackOtherThanThePatternFailsAndRestores) {
    VarnexReader &reader = station.AddVarnex(kCom, 115200);
    UltralightCard card = Card();
    // Writes leave an unwritable card unchanged, so the read-back differs from the pattern.
    // Write/Read and Summary fail, yet the saved bytes are still written back.
    card.writable = false;
    reader.SetCard(card);
    ASSERT_EQ(IdentifyVarnexSerial(0, u"COM3", 115200), 1);
    reader.ClearRecord();

    TestVarnexSerialReader();

    EXPECT_EQ(Outcomes(), (Steps{"PASS", "PASS", "PASS", "FAIL", "FAIL"}));
    EXPECT_EQ(Count(reader, "WritePage"), 2); // the pattern, then the saved bytes
    const auto commands = reader.Commands();
    ASSERT_GE(commands.size(), 2u);
    // The restoring write carries the page as it was found.
    const std::string &restore = commands[commands.size() - 2].bytes;
    EXPECT_NE(restore.find(std::string("\xA0\xA1\xA2\xA3", 4)), std::string::npos);
}

TEST_F(SerialProcedureTest, VarnexShortFirstReadFailsWithNothingWritten) {
    VarnexReader &reader = station.AddVarnex(kCom, 115200);
    UltralightCard card = Card();
    // The card answers the first page read short. With no full copy of the page to restore, the
    // procedure writes nothing, and page 9 keeps kPage9.
    card.shortFirstRead = 2;
    reader.SetCard(card);
    ASSERT_EQ(IdentifyVarnexSerial(0, u"COM3", 115200), 1);
    reader.ClearRecord();

    TestVarnexSerialReader();

    EXPECT_EQ(Outcomes(), (Steps{"PASS", "PASS", "PASS", "FAIL", "FAIL"}));
    EXPECT_EQ(Count(reader, "WritePage"), 0);
    EXPECT_EQ(reader.Card().Page(9), kPage9);
}

TEST_F(SerialProcedureTest, VarnexWithoutCardFailsTheConnection) {
    VarnexReader &reader = station.AddVarnex(kCom, 115200);
    UltralightCard card = Card();
    // With no card, Connect Card fails, Get UID and Write/Read never run, and no DeactivateCard is
    // sent.
    card.present = false;
    reader.SetCard(card);
    ASSERT_EQ(IdentifyVarnexSerial(0, u"COM3", 115200), 1);
    reader.ClearRecord();

    TestVarnexSerialReader();

    EXPECT_EQ(Outcomes(), (Steps{"PASS", "FAIL", "", "", "FAIL"}));
    EXPECT_EQ(StatusLine(), u" UID: ERROR");
    EXPECT_EQ(Count(reader, "DeactivateCard"), 0);
}

// ---- NFC serial reader ----

TEST_F(SerialProcedureTest, NfcPassesAndReleasesTheTestEndOutput) {
    NfcReader &reader = station.AddNfc(kCom, 9600);
    reader.SetCard(Card());
    ASSERT_EQ(IdentifyNfcSerial(0, u"COM3", 9600), 1);
    // NFC readers are expected to report a different version from Varnex ones, so the digits are
    // replaced after identification.
    std::memcpy(Station().expectedVersionDigits, "0102", 4);
    Tick(true, false, true); // the UID cell is written even unticked

    TestNfcSerialReader();

    EXPECT_EQ(Outcomes(), (Steps{"PASS", "PASS", "PASS", "PASS", "PASS"}));
    EXPECT_EQ(StatusLine(), u" UID: 04112233445566");
    EXPECT_EQ(StatusField(), u" Test PASS");
    EXPECT_EQ(reader.Card().Page(9), kPage9);
    // After a pass, output 2 is left at level 1.
    EXPECT_EQ(reader.OutputLevels().at(2), 1);
    EXPECT_EQ(reader.OutputLevels().at(6), 1); // as the identification left it
}

TEST_F(SerialProcedureTest, NfcWithoutCardDropsTheVerdictOutputThenReleases) {
    NfcReader &reader = station.AddNfc(kCom, 9600);
    UltralightCard card = Card();
    card.present = false;
    reader.SetCard(card);
    ASSERT_EQ(IdentifyNfcSerial(0, u"COM3", 9600), 1);
    std::memcpy(Station().expectedVersionDigits, "0102", 4);
    reader.ClearRecord();

    TestNfcSerialReader();

    EXPECT_EQ(Outcomes(), (Steps{"PASS", "FAIL", "", "", "FAIL"}));
    EXPECT_EQ(StatusLine(), u" UID: ERROR");
    EXPECT_EQ(StatusField(), u" Test FAIL");
    const auto names = reader.CommandNames();
    // The last four commands are an output config/level pair for the verdict followed by a pair
    // that releases it. The exact bytes of both level commands are also checked.
    const std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"OutputConfig", "OutputLevel", "OutputConfig",
                                              "OutputLevel"}));
    const auto &commands = reader.Commands();
    EXPECT_EQ(commands[commands.size() - 3].bytes, "0apw0600");
    EXPECT_EQ(commands[commands.size() - 1].bytes, "0apw0201");
}

TEST_F(SerialProcedureTest, NfcWriteReadFailures) {
    struct Case {
        const char *what;
        bool writable;
        int shortFirstRead;
        long writes;
    } cases[] = {{"read-back differs", false, -1, 2}, {"short first read", true, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetStation();
        // &c - cases is 0 or 1, so the cases use COM3 and COM4 and the second reader does not
        // collide with the first.
        NfcReader &reader = station.AddNfc(kCom + (&c - cases), 9600);
        UltralightCard card = Card();
        card.writable = c.writable;
        card.shortFirstRead = c.shortFirstRead;
        reader.SetCard(card);
        ASSERT_EQ(
            IdentifyNfcSerial(0, text::Widen("COM" + std::to_string(kCom + (&c - cases))), 9600),
            1);
        reader.ClearRecord();
        // FW Version is unticked here, so its cell is expected blank.
        Tick(false, true, true);

        TestNfcSerialReader();

        EXPECT_EQ(Outcomes(), (Steps{"", "PASS", "PASS", "FAIL", "FAIL"}));
        EXPECT_EQ(Count(reader, "WritePage"), c.writes);
        EXPECT_EQ(reader.Card().Page(9), kPage9);
    }
}

// ---- LEGIC module ----

TEST_F(SerialProcedureTest, LegicPassSetsThePassOutputsWhenItClaimedThem) {
    serialsim::LegicConfig config;
    // Because this config differs from the one the station wants, identification claims the
    // outputs (outputsClaimed == 1). After a pass, both output registers are expected to read 3.
    config.outputConfig = {0x07, 0x02}; // not as the station wants it: the probe claims them
    LegicModule &module = station.AddLegic(kCom, 115200, config);
    module.SetCard(Card({0x0A, 0x0B, 0x0C, 0x0D}));
    ASSERT_EQ(IdentifyLegicSerial(u"COM3", 115200, 0), 1);
    ASSERT_EQ(LegicSerialDriver().outputsClaimed, 1);

    TestLegicSerialReader();

    // FW Version is never tested on a LEGIC module, even when ticked.
    EXPECT_EQ(Outcomes(), (Steps{"", "PASS", "PASS", "", "PASS"}));
    EXPECT_EQ(StatusLine(), u" UID: 0A0B0C0D");
    EXPECT_EQ(StatusField(), u" Test PASS");
    EXPECT_EQ(module.Outputs(), std::optional<std::uint8_t>(3));
    EXPECT_EQ(module.OutputsEx(), std::optional<std::uint8_t>(3));
}

TEST_F(SerialProcedureTest, LegicWithOutputsAsWantedSendsNoOutputCommands) {
    // A default config already matches what the station wants, so nothing is claimed. With no card
    // present, DetectCard is the only command the procedure sends.
    LegicModule &module = station.AddLegic(kCom);
    UltralightCard card = Card();
    card.present = false;
    module.SetCard(card);
    ASSERT_EQ(IdentifyLegicSerial(u"COM3", 115200, 0), 1);
    ASSERT_EQ(LegicSerialDriver().outputsClaimed, 0);
    module.ClearRecord();

    TestLegicSerialReader();

    EXPECT_EQ(Outcomes(), (Steps{"", "FAIL", "", "", "FAIL"}));
    EXPECT_EQ(StatusLine(), u" UID: ERROR");
    EXPECT_EQ(module.CommandNames(), std::vector<std::string>{"DetectCard"});
}

// ---- the port gone before the test ----

TEST_F(SerialProcedureTest, PortGoneBeforeTheTestFailsOnlyTheSummary) {
    struct Case {
        const char *family;
        void (*test)();
        std::u16string status;
    } cases[] = {{"varnex", TestVarnexSerialReader, u" Testing VOR Serial Reader"},
                 {"nfc", TestNfcSerialReader, u" Test FAIL"},
                 {"legic", TestLegicSerialReader, u" Test FAIL"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.family);
        ResetStation();
        // "0000" replaces the SetUp digits for every family, because each case starts from a fresh
        // ResetStation.
        std::memcpy(Station().expectedVersionDigits, "0000", 4);
        // The families use COM3, COM4 and COM5 in turn.
        const unsigned com = kCom + static_cast<unsigned>(&c - cases);
        const std::u16string name = text::Widen("COM" + std::to_string(com));
        // The family is chosen by comparing function pointers, so each case identifies its reader
        // with the matching driver.
        if (c.test == TestVarnexSerialReader) {
            station.AddVarnex(com, 9600);
            ASSERT_EQ(IdentifyVarnexSerial(0, name, 9600), 1);
        } else if (c.test == TestNfcSerialReader) {
            station.AddNfc(com, 9600);
            ASSERT_EQ(IdentifyNfcSerial(0, name, 9600), 1);
        } else {
            station.AddLegic(com);
            ASSERT_EQ(IdentifyLegicSerial(name, 115200, 0), 1);
        }
        // The reader is identified first and then vanishes, so the slot still names a port that no
        // longer answers.
        station.Reader(com).Vanish();
        Tick(false, true, true);
        // Clears the step results so that the only outcome left is the one this run writes. Only
        // Summary fails, and the Varnex status line still reads its "Testing" text rather than "
        // Test FAIL".
        ClearStepResults();

        c.test();

        EXPECT_EQ(Outcomes(), (Steps{"", "", "", "", "FAIL"}));
        EXPECT_EQ(StatusField(), c.status);
    }
}

} // namespace
