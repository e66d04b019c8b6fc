/*
 * Runs CPcscReader against a private pcscd that loads the CCID driver, with a simulated NFC reader
 * behind it, so requests pass through the real driver before they reach the reader. The CcidRoad
 * fixture skips when the driver is not available, Bring starts the station and opens a PC/SC
 * context, and Choose points the reader object at one station reader and clears that reader's
 * record; tests call them in that order. The cases cover the escape query with and without CCID
 * escape allowed, the status check in direct mode, T=1 card commands and an unplugged reader.
 */
#include "common/FixedText.h"
#include "readers/PcscReader.h"
#include "tests/support/PcscStation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The driver against the real CCID driver: libccidtwin.so inside a private
// pcscd, with a simulated reader on its serial line.

namespace {

using pcscsim::Bytes;
using pcscsim::Fault;
using pcscsim::ReaderDriver;
using pcscsim::ReaderScript;
using pcscsim::Received;

// Indexes into the reader list given to Bring, in the same order.
constexpr std::size_t kCcidNfc = 0;
constexpr std::size_t kIfdSimNfc = 1;

std::string HexOf(const Bytes &bytes) {
    return testsupport::Hex({bytes.begin(), bytes.end()});
}

// The PSN and firmware numbers set here come back as " PSN (hex): 5E6F7A8B" and " v01.05"; escape
// decides whether the driver lets CCID escape commands through.
ReaderScript NfcReader(std::string name, ReaderDriver driver, bool escape) {
    ReaderScript script = pcscsim::NfcUsbReader(std::move(name));
    script.driver = driver;
    script.ccidEscape = escape;
    script.psn = {0x5E, 0x6F, 0x7A, 0x8B};
    script.fwMajor = 0x01;
    script.fwMinor = 0x05;
    return script;
}

// Control calls as "code [input]", the rest left out.
std::string ControlsOf(const std::vector<Received> &calls) {
    // Subtracting SCARD_CTL_CODE(0) leaves the offset from the base control code, so a call shows
    // as a small number whatever the platform's base value is.
    std::string out;
    for (const auto &call : calls)
        if (call.kind == Received::Kind::Control)
            out += std::to_string(call.code - SCARD_CTL_CODE(0)) + " [" + HexOf(call.bytes) + "]\n";
    return out;
}

class CcidRoad : public ::testing::Test {
  protected:
    // GTEST_SKIP in SetUp skips the test body, so the tests need no driver check of their own.
    void SetUp() override {
        if (!testsupport::HasCcidDriver())
            GTEST_SKIP() << testsupport::kNoCcidDriver;
    }
    // Releases the context only when one was set up, which is not the case when the test skipped
    // before Bring.
    void TearDown() override {
        if (reader_.context)
            SCardReleaseContext(reader_.context);
    }

    void Bring(std::vector<ReaderScript> readers) {
        station_ = std::make_unique<testsupport::PcscStation>(std::move(readers));
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &reader_.context),
                  SCARD_S_SUCCESS);
    }
    void Choose(std::size_t index) {
        // The reader name is widened into the fixed field CPcscReader uses; clearing the record
        // here means later checks see only the calls made after the choice.
        text::CopyWide(text::Widen(station_->ReaderName(index)), reader_.readerName);
        station_->ClearReceived(index);
    }

    std::unique_ptr<testsupport::PcscStation> station_;
    CPcscReader reader_;
};

TEST_F(CcidRoad, EscapeQueryGoesThroughTheCcidEscapeWhenTheDriverRefusesVendorCodes) {
    Bring({NfcReader("NFC USB Reader 00000000", ReaderDriver::CcidSerial, true)});
    Choose(kCcidNfc);
    PsnText psn = {};
    VersionText version = {};
    // On failure the message prints lastResult in hex together with pcscd's log.
    ASSERT_EQ(reader_.QueryInfoEscape(psn, version), 1) << std::hex << reader_.lastResult << "\n"
                                                        << station_->PcscdLog();
    EXPECT_STREQ(psn, " PSN (hex): 5E6F7A8B");
    EXPECT_STREQ(version, " v01.05");
    EXPECT_EQ(reader_.escapeRoad, EscapeRoad::CcidEscape);
    EXPECT_EQ(reader_.lastResult, SCARD_S_SUCCESS) << "the disconnect comes last";
    // The same bytes reach the reader as PC_to_RDR_Escape, with no open or close.
    EXPECT_EQ(ControlsOf(station_->ReceivedCalls(kCcidNfc)), "1 [30 61 73 6E 01]\n"
                                                             "1 [30 61 76 01]\n");
}

TEST_F(CcidRoad, ForbiddenEscapeIsReportedAndNeverReachesTheReader) {
    Bring({NfcReader("NFC USB Reader 00000000", ReaderDriver::CcidSerial, false)});
    Choose(kCcidNfc);
    // Preset texts show that a refused escape writes neither output.
    PsnText psn = "untouched";
    VersionText version = "same";
    EXPECT_EQ(reader_.QueryInfoEscape(psn, version), 0);
    EXPECT_EQ(reader_.escapeRoad, EscapeRoad::CcidEscapeForbidden);
    EXPECT_STREQ(psn, "untouched");
    EXPECT_STREQ(version, "same");
    EXPECT_EQ(ControlsOf(station_->ReceivedCalls(kCcidNfc)), "");
}

// pcscd lets a transmit through on a direct connection when a card is there,
// behind either driver; only the reader's own 90 00 makes the reply count.
TEST_F(CcidRoad, DirectModeReplyCountsOnlyWithSuccessStatus) {
    Bring({NfcReader("NFC USB Reader 00000000", ReaderDriver::CcidSerial, true),
           NfcReader("NFC Sim Reader 00000000", ReaderDriver::IfdSim, true)});
    // Each fault matches a query by its leading bytes and replaces its reply; the version fault
    // copies psnFault, so it keeps the same settings apart from prefix and reply.
    const Bytes psnQuery = {0xFF, 0x00, 0x00, 0x00, 0x01};
    const Bytes versionQuery = {0xFF, 0x00, 0x00, 0x00, 0x03};
    // A PSN reply ending in anything but 90 00 leaves both texts untouched; a good PSN with a bad
    // version status writes the PSN text only and still returns 0; only when both end in 90 00
    // does the query return 1.
    const struct {
        Bytes psnReply;
        Bytes versionReply;
        int result;
        const char *psn;
        const char *version;
    } cases[] = {
        // the card's own error, six data bytes and more
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x6A, 0x81}, {}, 0, "untouched", "same"},
        {{0x12, 0x34, 0x56, 0x78, 0x90, 0x00},
         {0x00, 0x00, 0x00, 0x00, 0x05, 0x01, 0x6D, 0x00},
         0,
         " PSN (hex): 12345678",
         "same"},
        {{0x12, 0x34, 0x56, 0x78, 0x90, 0x00},
         {0x00, 0x00, 0x00, 0x00, 0x05, 0x01, 0x90, 0x00},
         1,
         " PSN (hex): 12345678",
         " v01.05"},
    };
    for (std::size_t index : {kCcidNfc, kIfdSimNfc}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(station_->ReaderName(index) + ": " + HexOf(c.psnReply));
            // Faults from the previous case are cleared first so they do not add up.
            station_->Sim().ClearFaults(index);
            Fault psnFault;
            psnFault.prefix = psnQuery;
            psnFault.reply = c.psnReply;
            psnFault.times = 0;
            station_->Sim().AddFault(index, psnFault);
            if (!c.versionReply.empty()) {
                Fault versionFault = psnFault;
                versionFault.prefix = versionQuery;
                versionFault.reply = c.versionReply;
                station_->Sim().AddFault(index, versionFault);
            }
            Choose(index);
            PsnText psn = "untouched";
            VersionText version = "same";
            EXPECT_EQ(reader_.QueryInfo(psn, version, 0), c.result);
            EXPECT_STREQ(psn, c.psn);
            EXPECT_STREQ(version, c.version);
            // Even the failing cases must have reached the reader, so their result comes from the
            // status bytes and not from pcscd refusing the transmit.
            EXPECT_FALSE(station_->ReceivedApdus(index).empty()) << "the transmit went through";
        }
        station_->Sim().ClearFaults(index);
    }
}

TEST_F(CcidRoad, CardOperationsRunT1ThroughTheDriver) {
    Bring({NfcReader("NFC USB Reader 00000000", ReaderDriver::CcidSerial, true)});
    Choose(kCcidNfc);
    // Both protocols are offered, and the check below requires the driver to pick T=1.
    ASSERT_EQ(reader_.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
              SCARD_S_SUCCESS);
    EXPECT_EQ(reader_.activeProtocol, DWORD(SCARD_PROTOCOL_T1));

    std::uint8_t uid[kCardDataSize] = {};
    std::uint32_t uidLength = 0;
    // The default card's UID comes back as seven bytes.
    ASSERT_EQ(reader_.GetUid(uid, uidLength, 0), 1) << std::hex << reader_.lastResult;
    EXPECT_EQ(HexOf(Bytes(uid, uid + uidLength)), "04 A1 B2 C3 D4 E5 F6");

    const std::uint8_t page[4] = {0x31, 0x32, 0x33, 0x34};
    ASSERT_EQ(reader_.WritePage(page), 1);
    std::uint8_t data[kCardDataSize] = {};
    std::uint32_t dataLength = 0;
    ASSERT_EQ(reader_.ReadPage(data, dataLength), 1);
    ASSERT_EQ(dataLength, 16u);
    EXPECT_EQ(HexOf(Bytes(data, data + 4)), "31 32 33 34");
    // The station's own copy of page 9 confirms the write reached the simulated card itself.
    EXPECT_EQ(HexOf(station_->Page(kCcidNfc, 9)), "31 32 33 34");

    // A firmware that stays silent fails the command: the card is mute to the driver.
    station_->Sim().AddFault(kCcidNfc, Fault::NoAnswer({0xFF, 0xB0}));
    // The fault matches commands starting FF B0, and with it the page read fails and lastResult
    // holds a non-success code.
    EXPECT_EQ(reader_.ReadPage(data, dataLength), 0);
    EXPECT_NE(reader_.lastResult, SCARD_S_SUCCESS);
    reader_.Disconnect();
}

TEST_F(CcidRoad, UnpluggedReaderFailsTheQueries) {
    Bring({NfcReader("NFC USB Reader 00000000", ReaderDriver::CcidSerial, true)});
    // The reader is unplugged before any query, so both the direct query and the escape query must
    // fail and leave the preset texts untouched.
    station_->SetGone(kCcidNfc);
    Choose(kCcidNfc);
    PsnText psn = "untouched";
    VersionText version = "same";
    EXPECT_EQ(reader_.QueryInfo(psn, version, 0), 0);
    EXPECT_EQ(reader_.QueryInfoEscape(psn, version), 0);
    EXPECT_NE(reader_.lastResult, SCARD_S_SUCCESS);
    EXPECT_STREQ(psn, "untouched");
    EXPECT_STREQ(version, "same");
}

} // namespace
