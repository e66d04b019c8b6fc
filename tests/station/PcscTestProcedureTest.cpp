/*
 * Runs the PC/SC reader test procedure against one simulated station shared by the whole suite,
 * with one reader per case. Each test checks the step verdicts, the UID status line, the APDUs
 * sent and what page 9 of the card holds afterwards. Discovery runs once for the suite. Each SetUp
 * clears received APDUs, ticks every optional step, sets the expected version to 0105, clears step
 * results and marks the status line. Because faults such as short reads and refused writes are
 * scripted from the start, each test touches only its own slot's card.
 */
#include "station/PcscTest.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "readers/PcscReader.h"
#include "station/PcscDiscovery.h"
#include "station/StationState.h"
#include "station/TestRunFacts.h"
#include "station/UnrestoredPages.h"
#include "tests/support/PcscStation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using pcscsim::Bytes;
using pcscsim::Fault;
using pcscsim::ReaderFamily;
using pcscsim::ReaderScript;

// Formats the bytes as spaced uppercase pairs, the form the expected APDU and page strings are
// written in.
std::string HexOf(const Bytes &bytes) {
    return testsupport::Hex({bytes.begin(), bytes.end()});
}

const Bytes kUid8 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
// The first two bytes of a read-binary APDU, used to aim short-data faults at page reads and at
// nothing else.
const Bytes kReadPage = {0xFF, 0xB0};
// Page 9 of the simulated card before any test.
const char kPage9[] = "24 25 26 27";

// One station for the suite, one reader per case, so no case sees what
// another did to its card. Faults are scripted from the start.
enum Slot : std::size_t {
    kVarnex,
    kNfc,
    kVarnexUid4,
    kNfcUid7,
    kNfcUid12,
    kWriteProtected,
    kShortFirstRead,
    kShortSecondRead,
    kNoCard,
    kGone,
    kAlready1234,
    kUidError,
    kWriteError,
    kRestoreRefused,
    // kSlotCount must stay last: it sizes the readers vector and is the record count SetUp expects
    // discovery to have made.
    kSlotCount
};

// Every slot starts as a Varnex reader holding a card with the eight-byte UID. Each case then
// changes only what it needs.
std::vector<ReaderScript> Readers() {
    std::vector<ReaderScript> readers(kSlotCount);
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        readers[i].friendlyName = "Varnex Series USB";
        readers[i].card.uid = kUid8;
    }
    readers[kNfc].friendlyName = "NFC Reader 00000000";
    readers[kNfc].family = ReaderFamily::NfcUsb;
    readers[kNfc].fwMajor = 0x03;
    readers[kNfc].fwMinor = 0x07;
    readers[kVarnexUid4].card.uid = {0x04, 0xA1, 0xB2, 0xC3};
    readers[kNfcUid7].friendlyName = "NFC Reader 00000000";
    readers[kNfcUid7].family = ReaderFamily::NfcUsb;
    readers[kNfcUid7].card.uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    readers[kNfcUid12].friendlyName = "NFC Reader 00000000";
    readers[kNfcUid12].family = ReaderFamily::NfcUsb;
    readers[kNfcUid12].card.uid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0x0B, 0x0C};
    readers[kWriteProtected].card.writable = false;
    readers[kShortFirstRead].faults = {Fault::ShortData(kReadPage, 3)};
    // Page 9 already holds the pattern, so a read-back that reused stale bytes would pass.
    std::memcpy(readers[kShortSecondRead].card.memory.data() + 36, "1234", 4);
    Fault secondRead = Fault::ShortData(kReadPage, 3);
    // Skipping one match lets the first page read through, so the short answer hits the read-back
    // instead.
    secondRead.skip = 1;
    readers[kShortSecondRead].faults = {secondRead};
    readers[kNoCard].card.present = false;
    // Offset 36 is page 9 at four bytes per page. "1234" is the pattern 31 32 33 34.
    std::memcpy(readers[kAlready1234].card.memory.data() + 36, "1234", 4);
    readers[kUidError].faults = {Fault::StatusWord({0xFF, 0xCA}, 0x6A, 0x81)};
    readers[kWriteError].faults = {Fault::StatusWord({0xFF, 0xD6}, 0x65, 0x81)};
    // The card takes the pattern and refuses the restore, once.
    Fault restore = Fault::StatusWord({0xFF, 0xD6}, 0x65, 0x81);
    // Skipping one match lets the pattern write succeed, so only the restore that follows is
    // refused.
    restore.skip = 1;
    readers[kRestoreRefused].faults = {restore};
    return readers;
}

class PcscTestProcedureTest : public ::testing::Test {
  protected:
    // The cardless reader raises a box during discovery, so a handler that does nothing is
    // installed just for this call and removed afterwards.
    static void SetUpTestSuite() {
        station_ = std::make_unique<testsupport::PcscStation>(Readers());
        ResetStation();
        // The reader without a card asks for one; nobody is there to place it.
        dlg::TheDialog().SetMessageBoxHandler([](std::u16string_view, dlg::MessageIcon) {});
        DiscoverPcscReaders();
        dlg::TheDialog().SetMessageBoxHandler(nullptr);
    }
    static void TearDownTestSuite() { station_.reset(); }

    void SetUp() override {
        // Guards against a discovery that missed a reader; without this check, IndexOf would
        // silently point at the wrong record.
        ASSERT_EQ(Station().pcscReaderCount, std::uint32_t(kSlotCount));
        for (std::size_t i = 0; i < kSlotCount; ++i)
            station_->ClearReceived(i);
        // By default every optional step is ticked; tests that need fewer steps call Tick again.
        Tick(true, true, true);
        // The digits match the v01.05 that the Varnex readers report here, so the version step
        // passes unless a test changes them.
        std::memcpy(Station().expectedVersionDigits, "0105", 4);
        ClearStepResults();
        // The marker shows whether the UID step wrote the status line at all.
        text::CopyWide(u"before", Station().statusText);
    }

    // Connect and summary are set indeterminate, and the tests below expect both to run in every
    // case whatever their box holds.
    static void Tick(bool fwVersion, bool getUid, bool writeRead) {
        auto &d = dlg::TheDialog();
        d.SetCheck(dlg::IDC_CHK_FW_VERSION, fwVersion ? dlg::BST_CHECKED : dlg::BST_UNCHECKED);
        d.SetCheck(dlg::IDC_CHK_CONNECT_CARD, dlg::BST_INDETERMINATE);
        d.SetCheck(dlg::IDC_CHK_GET_UID, getUid ? dlg::BST_CHECKED : dlg::BST_UNCHECKED);
        d.SetCheck(dlg::IDC_CHK_WRITE_READ, writeRead ? dlg::BST_CHECKED : dlg::BST_UNCHECKED);
        d.SetCheck(dlg::IDC_CHK_SUMMARY, dlg::BST_INDETERMINATE);
    }

    // The record discovery made for simulated reader `slot`.
    static std::uint32_t IndexOf(std::size_t slot) {
        // Records are matched by the name the station reports for the slot, because discovery
        // order need not follow the slot order.
        const std::u16string name = text::Widen(station_->ReaderName(slot));
        for (std::uint32_t i = 0; i < Station().pcscReaderCount; ++i)
            if (text::View(Station().pcscReaders[i].name) == name)
                return i;
        // Returning 0 after recording the failure lets the caller go on with some index.
        ADD_FAILURE() << "no record for " << station_->ReaderName(slot);
        return 0;
    }

    static void Run(std::size_t slot, ReaderKind kind) { TestPcscReader(IndexOf(slot), kind); }

    // Verdict per step: 'P' pass, 'F' fail, '-' not run; label and colour must agree.
    static std::string Verdicts() {
        // Produces one character per step. '?' means the label and the colour disagree, or that
        // neither matches a known verdict.
        std::string out;
        for (int step = 0; step < kTestStepCount; ++step) {
            const std::u16string label = dlg::TheDialog().Text(ResultLabelOf(TestStep(step)));
            const std::uint32_t colour = Station().stepColour[step];
            if (colour == ColourPass && label == kPassText)
                out += 'P';
            else if (colour == ColourFail && label == kFailText)
                out += 'F';
            else if (colour == 0 && label == kBlankResultText)
                out += '-';
            else
                out += '?';
        }
        return out;
    }

    static std::string StatusLine() { return text::Narrow(text::View(Station().statusText)); }

    static std::vector<std::string> SentApdus(std::size_t slot) {
        std::vector<std::string> out;
        for (const auto &apdu : station_->ReceivedApdus(slot))
            out.push_back(HexOf(apdu));
        return out;
    }

    // Static, so the station and its discovered records live for the whole suite; this is why
    // tests must put back anything they change in the station state.
    static std::unique_ptr<testsupport::PcscStation> station_;
};

std::unique_ptr<testsupport::PcscStation> PcscTestProcedureTest::station_;

using ApduList = std::vector<std::string>;

// The expected APDUs are: get UID, read page 9, write the pattern, read it back, and write the
// saved bytes back. The UID line shows kUid8 in reverse, 08 down to 01, on this Varnex reader.
TEST_F(PcscTestProcedureTest, PassingVarnexReaderWritesPage9AndRestoresIt) {
    const auto start = std::chrono::steady_clock::now();
    Run(kVarnex, VarnexUsb);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(Verdicts(), "PPPPP");
    EXPECT_EQ(StatusLine(), " UID: 0807060504030201");
    EXPECT_EQ(SentApdus(kVarnex),
              (ApduList{"FF CA 00 00 00", "FF B0 00 09 00", "FF D6 00 09 04 31 32 33 34",
                        "FF B0 00 09 00", "FF D6 00 09 04 24 25 26 27"}));
    EXPECT_EQ(HexOf(station_->Page(kVarnex, 9)), kPage9);
    EXPECT_GE(elapsed, std::chrono::milliseconds(750)) << "the settle wait before the connect";
    // The status control keeps the last text the procedure set.
    EXPECT_EQ(dlg::TheDialog().Text(dlg::IDC_STATUS), u" Listing readers...");
    EXPECT_EQ(PcscReader().shareMode, DWORD(SCARD_SHARE_SHARED));
}

// From the cases: the eight-byte UID reads in order on an NFC reader but only its first seven
// bytes appear. Four- and seven-byte UIDs keep their order. Twelve bytes are cut after nine and
// marked with dots.
TEST_F(PcscTestProcedureTest, UidLineFollowsTheByteOrderRules) {
    struct Case {
        std::size_t slot;
        ReaderKind kind;
        const char *line;
    } cases[] = {
        {kNfc, NfcUsb, " UID: 01020304050607"},
        {kVarnexUid4, VarnexUsb, " UID: 04A1B2C3"},
        {kNfcUid7, NfcUsb, " UID: 04A1B2C3D4E5F6"},
        // longer than the line holds: cut at a whole byte and marked
        {kNfcUid12, NfcUsb, " UID: 010203040506070809..."},
    };
    // Only the UID step is ticked, so the expected verdicts are "-PP-P".
    Tick(false, true, false);
    for (const auto &c : cases) {
        ClearStepResults();
        Run(c.slot, c.kind);
        EXPECT_EQ(Verdicts(), "-PP-P") << c.line;
        EXPECT_EQ(StatusLine(), c.line);
    }
}

TEST_F(PcscTestProcedureTest, WriteProtectedCardFailsAndIsStillRestored) {
    // The refused pattern still goes through a read-back and the restore, so five APDUs are sent
    // and the page keeps its bytes.
    Run(kWriteProtected, VarnexUsb);
    EXPECT_EQ(Verdicts(), "PPPFF");
    const ApduList apdus = SentApdus(kWriteProtected);
    ASSERT_EQ(apdus.size(), 5u);
    EXPECT_EQ(apdus.back(), "FF D6 00 09 04 24 25 26 27");
    EXPECT_EQ(HexOf(station_->Page(kWriteProtected, 9)), kPage9);
}

TEST_F(PcscTestProcedureTest, PageThatAlreadyHoldsThePatternPassesAndKeepsIt) {
    // The saved bytes are the pattern itself, so the restore writes the pattern again and the test
    // passes.
    Run(kAlready1234, VarnexUsb);
    EXPECT_EQ(Verdicts(), "PPPPP");
    EXPECT_EQ(SentApdus(kAlready1234).back(), "FF D6 00 09 04 31 32 33 34");
    EXPECT_EQ(HexOf(station_->Page(kAlready1234, 9)), "31 32 33 34");
}

TEST_F(PcscTestProcedureTest, ShortFirstReadFailsWithNothingWritten) {
    // When the first read is short there are no saved bytes, so no write is sent.
    Run(kShortFirstRead, VarnexUsb);
    EXPECT_EQ(Verdicts(), "PPPFF");
    EXPECT_EQ(SentApdus(kShortFirstRead), (ApduList{"FF CA 00 00 00", "FF B0 00 09 00"}));
    EXPECT_EQ(HexOf(station_->Page(kShortFirstRead, 9)), kPage9);
}

TEST_F(PcscTestProcedureTest, ShortSecondReadFailsAndRestoresThePage) {
    // The page held the pattern before the test, so the restore writes 31 32 33 34 back. A
    // read-back that reused stale bytes would have passed here.
    Run(kShortSecondRead, VarnexUsb);
    EXPECT_EQ(Verdicts(), "PPPFF");
    EXPECT_EQ(SentApdus(kShortSecondRead),
              (ApduList{"FF CA 00 00 00", "FF B0 00 09 00", "FF D6 00 09 04 31 32 33 34",
                        "FF B0 00 09 00", "FF D6 00 09 04 31 32 33 34"}));
    EXPECT_EQ(HexOf(station_->Page(kShortSecondRead, 9)), "31 32 33 34");
}

TEST_F(PcscTestProcedureTest, FailedWriteSkipsTheReadBackAndRestores) {
    // When the pattern write fails, the read-back is skipped, but the restore is still sent.
    Run(kWriteError, VarnexUsb);
    EXPECT_EQ(Verdicts(), "PPPFF");
    EXPECT_EQ(SentApdus(kWriteError),
              (ApduList{"FF CA 00 00 00", "FF B0 00 09 00", "FF D6 00 09 04 31 32 33 34",
                        "FF D6 00 09 04 24 25 26 27"}));
}

// The card keeps the pattern when its restore fails; a later test of it must
// not take the pattern for its own bytes, or those are lost for good.
TEST_F(PcscTestProcedureTest, PageLeftWithThePatternGetsItsBytesBackAtTheCardsNextTest) {
    testsupport::TempDir dir;
    const std::filesystem::path was = std::filesystem::current_path();
    // The journal of unrestored pages is written to the current directory, so the test moves into
    // a temporary one and moves back at the end.
    std::filesystem::current_path(dir.Path());
    const auto journal = [&] { return testsupport::ReadFile(dir / kUnrestoredPagesFileName); };

    // Called before each run, so LastTestRun describes that run only.
    BeginTestRunFacts();
    Run(kRestoreRefused, VarnexUsb);
    EXPECT_EQ(Verdicts(), "PPPFF");
    EXPECT_EQ(HexOf(station_->Page(kRestoreRefused, 9)), "31 32 33 34");
    ASSERT_TRUE(LastTestRun().page);
    EXPECT_EQ(LastTestRun().page->left, PageLeft::Pattern);
    EXPECT_FALSE(LastTestRun().readerLeft) << "a refused write is no reader gone";
    // The journal line is tab-separated: the UID as it is shown, the bytes that were saved, and
    // then a time.
    EXPECT_TRUE(journal().starts_with("0807060504030201\t24252627\t")) << journal();

    station_->ClearReceived(kRestoreRefused);
    ClearStepResults();
    BeginTestRunFacts();
    // The refused-restore fault fires only once, so this run's writes succeed. It finds the
    // pattern on the page, writes back the journalled 24252627, and the journal then reports
    // nothing unrestored for the card.
    Run(kRestoreRefused, VarnexUsb);
    EXPECT_EQ(Verdicts(), "PPPPP");
    EXPECT_EQ(SentApdus(kRestoreRefused).back(), "FF D6 00 09 04 24 25 26 27");
    EXPECT_EQ(HexOf(station_->Page(kRestoreRefused, 9)), kPage9);
    ASSERT_TRUE(LastTestRun().page);
    EXPECT_TRUE(LastTestRun().page->savedFromEarlierTest);
    EXPECT_EQ(UnrestoredPageIn(journal(), "0807060504030201"), std::nullopt) << journal();

    std::filesystem::current_path(was);
}

TEST_F(PcscTestProcedureTest, UidErrorShowsTheErrorLine) {
    // The UID step fails, so with write/read unticked the expected verdicts are "PPF-F" and the
    // status line shows the error text.
    Tick(true, true, false);
    Run(kUidError, VarnexUsb);
    EXPECT_EQ(Verdicts(), "PPF-F");
    EXPECT_EQ(StatusLine(), " UID: ERROR");
}

TEST_F(PcscTestProcedureTest, NoCardFailsTheConnectionAndSkipsTheCardSteps) {
    // When the connection fails, UID and write/read show no verdict, no APDU is sent, and the UID
    // line still shows an error.
    Run(kNoCard, VarnexUsb);
    EXPECT_EQ(Verdicts(), "PF--F");
    EXPECT_EQ(StatusLine(), " UID: ERROR");
    EXPECT_TRUE(SentApdus(kNoCard).empty());
}

TEST_F(PcscTestProcedureTest, ReaderGoneFailsTheConnection) {
    station_->SetGone(kGone);
    Run(kGone, VarnexUsb);
    EXPECT_EQ(Verdicts(), "PF--F");
    EXPECT_EQ(StatusLine(), " UID: ERROR");
}

TEST_F(PcscTestProcedureTest, EmptiedRecordFailsTheConnection) {
    const std::uint32_t index = IndexOf(kVarnex);
    const ReaderRecord saved = Station().pcscReaders[index];
    // The record is cleared only for this call and put back right away, because later tests in the
    // suite use the same station state.
    ClearRecord(Station().pcscReaders[index]);
    Tick(false, true, true);
    TestPcscReader(index, VarnexUsb);
    Station().pcscReaders[index] = saved;
    EXPECT_EQ(Verdicts(), "-F--F");
    EXPECT_TRUE(SentApdus(kVarnex).empty());
}

TEST_F(PcscTestProcedureTest, VersionMismatchFailsOnlyTheVersionStepAndTheSummary) {
    // 0106 does not match the reader's 01.05, so only the version step and the summary fail. The
    // second half then shows an NFC reader's 03.07 matching 0307.
    std::memcpy(Station().expectedVersionDigits, "0106", 4);
    Run(kVarnex, VarnexUsb);
    EXPECT_EQ(Verdicts(), "FPPPF");

    ClearStepResults();
    std::memcpy(Station().expectedVersionDigits, "0307", 4);
    Tick(true, false, false);
    Run(kNfc, NfcUsb);
    EXPECT_EQ(Verdicts(), "PP--P");
}

TEST_F(PcscTestProcedureTest, WithNothingTickedOnlyTheConnectionIsTested) {
    // With nothing ticked no APDU is sent and the status line keeps its marker.
    Tick(false, false, false);
    Run(kVarnex, VarnexUsb);
    EXPECT_EQ(Verdicts(), "-P--P");
    EXPECT_TRUE(SentApdus(kVarnex).empty());
    EXPECT_EQ(StatusLine(), "before");
}

// Stops its own pcscd, so it runs apart from the suite's station.
TEST(PcscTestWithoutServiceTest, FailedContextEndsTheTestAtOnce) {
    ReaderScript varnex;
    varnex.friendlyName = "Varnex Series USB";
    testsupport::PcscStation station({varnex});
    ResetStation();
    dlg::TheDialog().SetMessageBoxHandler([](std::u16string_view, dlg::MessageIcon) {});
    DiscoverPcscReaders();
    dlg::TheDialog().SetMessageBoxHandler(nullptr);
    ASSERT_EQ(Station().kindFound[VarnexUsb], 1u);
    // The service is stopped only after discovery, so a record exists but opening a context fails.
    station.StopPcscd();

    dlg::TheDialog().SetCheck(dlg::IDC_CHK_FW_VERSION, dlg::BST_UNCHECKED);
    dlg::TheDialog().SetCheck(dlg::IDC_CHK_GET_UID, dlg::BST_CHECKED);
    ClearStepResults();
    text::CopyWide(u"before", Station().statusText);
    TestPcscReader(0, VarnexUsb);

    // GetUid is left uncoloured and the status line unchanged: the procedure stops at the failed
    // context, and the status control still shows its connecting message.
    EXPECT_EQ(Station().stepColour[ConnectCard], ColourFail);
    EXPECT_EQ(Station().stepColour[Summary], ColourFail);
    EXPECT_EQ(Station().stepColour[GetUid], 0u);
    EXPECT_EQ(text::Narrow(text::View(Station().statusText)), "before");
    EXPECT_EQ(dlg::TheDialog().Text(dlg::IDC_STATUS), u" Establishing connection...");
}

} // namespace
