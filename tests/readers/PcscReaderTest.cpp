/*
 * Drives CPcscReader against a private simulated pcscd that hosts three scripted readers. It
 * checks what the driver reports and the exact APDUs and control calls each reader received. The
 * station is built once per suite, so each test clears the receive logs and opens its own PC/SC
 * context. Any fault a test injects must be cleared or consumed before a later test uses that
 * reader. Choose writes a station reader name into the driver. The query methods then connect,
 * exchange and disconnect on their own, while the card operations run on a connection the test
 * opens itself.
 */
#include "readers/PcscReader.h"
#include "common/FixedText.h"
#include "tests/support/PcscStation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using pcscsim::Bytes;
using pcscsim::Fault;
using pcscsim::ReaderFamily;
using pcscsim::ReaderScript;
using pcscsim::Received;

// Positions in the vector ThreeReaders returns, used as station reader indices by Choose and the
// log accessors.
constexpr std::size_t kVarnex = 0;
constexpr std::size_t kNfc = 1;
constexpr std::size_t kForeign = 2;

std::string HexOf(const Bytes &bytes) {
    return testsupport::Hex({bytes.begin(), bytes.end()});
}

Bytes Ascii(const std::string &text, Bytes tail = {}) {
    Bytes bytes(text.begin(), text.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

ReaderScript Script(std::string name, ReaderFamily family) {
    ReaderScript script;
    script.friendlyName = std::move(name);
    script.family = family;
    return script;
}

// The NFC reader holds no card, so it can answer only over its escape control codes. The foreign
// reader gets no identity fields, and the tests expect it to answer neither query.
std::vector<ReaderScript> ThreeReaders() {
    ReaderScript varnex = Script("Varnex Series USB", ReaderFamily::VarnexUsb);
    varnex.psn = {0xDE, 0xAD, 0xBE, 0xEF};
    varnex.fwMajor = 0x01;
    varnex.fwMinor = 0x02;
    ReaderScript nfc = Script("NFC Reader 00000000", ReaderFamily::NfcUsb);
    nfc.fwMajor = 0x03;
    nfc.fwMinor = 0x07;
    nfc.card.present = false;
    ReaderScript foreign = Script("Foreign Reader", ReaderFamily::Foreign);
    return {varnex, nfc, foreign};
}

// One private pcscd for the suite; each test starts from a fresh driver and
// forgets what the readers received before it.
class PcscReaderTest : public ::testing::Test {
  protected:
    // Static so the simulated daemon and its readers outlive single tests; TearDownTestSuite drops
    // it after the last one.
    static void SetUpTestSuite() {
        station_ = std::make_unique<testsupport::PcscStation>(ThreeReaders());
    }
    static void TearDownTestSuite() { station_.reset(); }

    void SetUp() override {
        // The driver uses the context stored in reader_, so every driver call in the test body
        // goes through this context, which TearDown releases.
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &reader_.context),
                  SCARD_S_SUCCESS);
        // The logs carry over from earlier tests because the station is shared. Clearing them
        // makes index 0 of each log the first call of this test.
        for (std::size_t i = 0; i < station_->ReaderCount(); ++i)
            station_->ClearReceived(i);
    }
    void TearDown() override { SCardReleaseContext(reader_.context); }

    void Choose(std::size_t index) {
        // CopyWide copies the widened station name into the driver's fixed wide-character buffer
        // readerName.
        text::CopyWide(text::Widen(station_->ReaderName(index)), reader_.readerName);
    }

    static std::unique_ptr<testsupport::PcscStation> station_;
    CPcscReader reader_;
};

std::unique_ptr<testsupport::PcscStation> PcscReaderTest::station_;

// Renders a call log one call per line, skipping power and reset events so that expectations list
// only exchanges. Control codes appear as offsets from SCARD_CTL_CODE(0), which pcsc-lite defines
// as 0x42000000; kEscapeBeginCode 0x42000803 thus prints as 2051.
std::string CallsOf(const std::vector<Received> &calls) {
    std::string out;
    for (const auto &call : calls) {
        if (call.kind == Received::Kind::PowerUp || call.kind == Received::Kind::PowerDown ||
            call.kind == Received::Kind::Reset)
            continue;
        // Appended piece by piece: GCC 12 at -O2 misreads "literal" + std::string
        // as an overlapping copy (-Wrestrict).
        out += pcscsim::KindName(call.kind);
        if (call.kind == Received::Kind::Control) {
            out += ' ';
            out += std::to_string(call.code - SCARD_CTL_CODE(0));
        }
        out += " [";
        out += HexOf(call.bytes);
        out += "]\n";
    }
    return out;
}

TEST_F(PcscReaderTest, QueryInfoReadsPsnAndVersionThroughTheCard) {
    Choose(kVarnex);
    PsnText psn = {};
    VersionText version = {};
    // The third argument picks the connection: 1 gives the shared mode with T0 or T1 checked
    // below, and 0 gives the direct mode of the next test. lastResult is streamed in hex so a
    // failure shows the PC/SC code.
    ASSERT_EQ(reader_.QueryInfo(psn, version, 1), 1) << std::hex << reader_.lastResult;
    EXPECT_STREQ(psn, " PSN (hex): DEADBEEF");
    EXPECT_STREQ(version, " v01.02");
    EXPECT_EQ(reader_.shareMode, DWORD(SCARD_SHARE_SHARED));
    EXPECT_EQ(reader_.preferredProtocols, DWORD(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    EXPECT_EQ(reader_.lastResult, SCARD_S_SUCCESS);

    // The query must put exactly these two APDUs on the card and nothing else.
    const auto apdus = station_->ReceivedApdus(kVarnex);
    ASSERT_EQ(apdus.size(), 2u);
    EXPECT_EQ(HexOf(apdus[0]), "FF 00 00 00 01 10 00");
    EXPECT_EQ(HexOf(apdus[1]), "FF 00 00 00 03 01 08 00");
}

TEST_F(PcscReaderTest, QueryInfoInDirectModeFailsAndLeavesTheTexts) {
    Choose(kNfc);
    PsnText psn = "untouched";
    VersionText version = "same";
    // With flag 0 the driver connects directly to the card-less NFC reader; the query fails and
    // writes neither text.
    EXPECT_EQ(reader_.QueryInfo(psn, version, 0), 0);
    EXPECT_EQ(reader_.shareMode, DWORD(SCARD_SHARE_DIRECT));
    EXPECT_EQ(reader_.preferredProtocols, 0u);
    EXPECT_STREQ(psn, "untouched");
    EXPECT_STREQ(version, "same");
    // The connect succeeded, so the query ends with the disconnect's code.
    EXPECT_EQ(reader_.lastResult, SCARD_S_SUCCESS);
}

TEST_F(PcscReaderTest, QueryInfoEscapeSpeaksTheVendorControlCodes) {
    Choose(kNfc);
    PsnText psn = {};
    VersionText version = {};
    // The escape path connects in direct mode and talks to the reader only through control calls,
    // which is why it succeeds on a reader without a card.
    ASSERT_EQ(reader_.QueryInfoEscape(psn, version), 1) << std::hex << reader_.lastResult;
    EXPECT_STREQ(psn, " PSN (hex): 12AB34CD");
    EXPECT_STREQ(version, " v03.07");
    EXPECT_EQ(reader_.shareMode, DWORD(SCARD_SHARE_DIRECT));
    EXPECT_EQ(reader_.escapeRoad, EscapeRoad::VendorCodes);
    // 2051 and 2052 are kEscapeBeginCode and kEscapeEndCode and carry no data. Each 2050 is one
    // kEscapeCommandCode call: first the request starting with 0asn, then the one starting with
    // 0av.
    EXPECT_EQ(CallsOf(station_->ReceivedCalls(kNfc)), "Control 2051 []\n"
                                                      "Control 2050 [30 61 73 6E 01]\n"
                                                      "Control 2050 [30 61 76 01]\n"
                                                      "Control 2052 []\n");
}

// A driver that refuses the opening code as unknown is asked for its CCID
// escape; our own driver has none, so the query fails there.
TEST_F(PcscReaderTest, RefusedVendorCodeTurnsToTheCcidEscape) {
    // The fault is bound to kEscapeBeginCode with an empty input prefix, so it hits the begin
    // call, which carries no data.
    Fault refused = Fault::NoAnswer({});
    refused.controlCode = kEscapeBeginCode;
    station_->Sim().AddFault(kNfc, refused);
    Choose(kNfc);
    PsnText psn = "untouched";
    VersionText version = "same";
    EXPECT_EQ(reader_.QueryInfoEscape(psn, version), 0);
    // Cleared right after the query because the station and its faults persist into later tests.
    station_->Sim().ClearFaults(kNfc);
    EXPECT_EQ(reader_.escapeRoad, EscapeRoad::CcidEscape);
    EXPECT_STREQ(psn, "untouched");
    // 3400 is kFeatureRequestCode (0x42000D48 minus 0x42000000), and 1 is kCcidEscapeCode. Only
    // the PSN request goes out on the escape code; after it fails, neither the version request nor
    // an end code follows.
    EXPECT_EQ(CallsOf(station_->ReceivedCalls(kNfc)), "Control 2051 []\n"
                                                      "Control 3400 []\n"
                                                      "Control 1 [30 61 73 6E 01]\n");
}

// Limits a no-answer fault to kEscapeCommandCode calls whose data starts with inputPrefix.
Fault EscapeNoAnswer(Bytes inputPrefix) {
    Fault fault = Fault::NoAnswer(std::move(inputPrefix));
    fault.controlCode = kEscapeCommandCode;
    return fault;
}

TEST_F(PcscReaderTest, MalformedEscapeRepliesFailButCloseTheEscape) {
    // The first two cases break the PSN reply, so the PSN text stays as given. The last two break
    // only the version reply, so the PSN is already written when the query fails. In every case
    // the end code must still have been sent.
    struct Case {
        Fault fault;
        const char *psn;
    } cases[] = {
        {Fault::ControlReply(kEscapeCommandCode, Ascii("0asn"), Ascii("FF00000712AB34CD\r\n")),
         "untouched"},
        // 8 header characters, 8 digits, but one trailing byte only
        {Fault::ControlReply(kEscapeCommandCode, Ascii("0asn"), Ascii("FF00000812AB34CD\r")),
         "untouched"},
        {Fault::ControlReply(kEscapeCommandCode, Ascii("0av"), Ascii("FF0000060101")),
         " PSN (hex): 12AB34CD"},
        {EscapeNoAnswer(Ascii("0av")), " PSN (hex): 12AB34CD"},
    };
    for (const auto &c : cases) {
        // Cleared per case so the log search below sees only this case's calls.
        station_->Sim().AddFault(kNfc, c.fault);
        station_->ClearReceived(kNfc);
        Choose(kNfc);
        PsnText psn = "untouched";
        VersionText version = "same";
        EXPECT_EQ(reader_.QueryInfoEscape(psn, version), 0) << c.psn;
        EXPECT_STREQ(psn, c.psn);
        EXPECT_STREQ(version, "same");
        const auto calls = station_->ReceivedCalls(kNfc);
        ASSERT_FALSE(calls.empty());
        const std::string log = CallsOf(calls);
        EXPECT_NE(log.find("Control 2052 []\n"), std::string::npos) << log;
        EXPECT_EQ(reader_.lastResult, SCARD_S_SUCCESS) << "the disconnect comes last";
    }
}

TEST_F(PcscReaderTest, ForeignReaderAnswersNeitherQuery) {
    Choose(kForeign);
    PsnText psn = "untouched";
    VersionText version = "same";
    EXPECT_EQ(reader_.QueryInfo(psn, version, 1), 0);
    EXPECT_EQ(reader_.QueryInfoEscape(psn, version), 0);
    EXPECT_STREQ(psn, "untouched");
    EXPECT_STREQ(version, "same");
}

TEST_F(PcscReaderTest, FailedConnectEndsTheQueryWithItsCode) {
    // No station reader has this name, so the connect fails with SCARD_E_UNKNOWN_READER and both
    // queries stop before any exchange.
    text::CopyWide(u"No Such Reader 00 00", reader_.readerName);
    PsnText psn = "untouched";
    VersionText version = "same";
    EXPECT_EQ(reader_.QueryInfo(psn, version, 1), 0);
    EXPECT_EQ(reader_.lastResult, SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(reader_.QueryInfoEscape(psn, version), 0);
    EXPECT_EQ(reader_.lastResult, SCARD_E_UNKNOWN_READER);
    EXPECT_STREQ(psn, "untouched");
    EXPECT_STREQ(version, "same");
}

TEST_F(PcscReaderTest, CardOperationsUseTheCallersConnection) {
    Choose(kVarnex);
    // Unlike the queries, these methods do not connect on their own; they use the connection
    // opened here until Disconnect.
    ASSERT_EQ(reader_.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
              SCARD_S_SUCCESS);
    std::uint8_t uid[kCardDataSize] = {};
    std::uint32_t uidLength = 0;
    EXPECT_EQ(reader_.GetUid(uid, uidLength, 1), 1);
    EXPECT_EQ(HexOf(Bytes(uid, uid + uidLength)), "04 A1 B2 C3 D4 E5 F6");

    std::uint8_t data[kCardDataSize] = {};
    std::uint32_t dataLength = 0;
    EXPECT_EQ(reader_.ReadPage(data, dataLength), 1);
    Bytes expected;
    // The read starts at page 9, which is byte 36. The simulated memory there holds 36 through 51,
    // so the 16 bytes returned are four pages.
    for (int i = 36; i < 52; ++i)
        expected.push_back(std::uint8_t(i));
    EXPECT_EQ(HexOf(Bytes(data, data + dataLength)), HexOf(expected));

    EXPECT_EQ(reader_.WritePage({0xA0, 0xA1, 0xA2, 0xA3}), 1);
    EXPECT_EQ(HexOf(station_->Page(kVarnex, 9)), "A0 A1 A2 A3");
    // Puts page 9 back to its earlier bytes, since the station and its card memory outlive this
    // test.
    EXPECT_EQ(reader_.WritePage({36, 37, 38, 39}), 1);

    // Each fault matches the APDU prefix of one command, as the log below shows: FF D6 for the
    // write, FF B0 for the read and FF CA for the UID.
    station_->Sim().AddFault(kVarnex, Fault::StatusWord({0xFF, 0xD6}, 0x63, 0x00));
    EXPECT_EQ(reader_.WritePage({1, 2, 3, 4}), 0);
    station_->Sim().AddFault(kVarnex, Fault::StatusWord({0xFF, 0xB0}, 0x6A, 0x82));
    EXPECT_EQ(reader_.ReadPage(data, dataLength), 0);
    station_->Sim().AddFault(kVarnex, Fault::NoAnswer({0xFF, 0xCA}));
    EXPECT_EQ(reader_.GetUid(uid, uidLength, 1), 0);
    EXPECT_NE(reader_.lastResult, SCARD_S_SUCCESS);
    EXPECT_EQ(reader_.Disconnect(), SCARD_S_SUCCESS);

    const auto apdus = station_->ReceivedApdus(kVarnex);
    // Only the first three APDUs are compared; the restoring write and the faulted commands come
    // after them.
    ASSERT_GE(apdus.size(), 3u);
    EXPECT_EQ(HexOf(apdus[0]), "FF CA 00 00 00");
    EXPECT_EQ(HexOf(apdus[1]), "FF B0 00 09 00");
    EXPECT_EQ(HexOf(apdus[2]), "FF D6 00 09 04 A0 A1 A2 A3");
}

} // namespace
