/*
 * Drives reader discovery against a scripted PC/SC station. It checks the kind each reader is
 * given, the version, PSN and port texts and share mode on its record, and the per-kind counts and
 * first indices in the station state. The fixture resets the station state and the dialog, then
 * installs a message box handler that records each box's text and icon and may act while the box
 * is up. Each test starts its own simulated station and then calls DiscoverPcscReaders. Readers
 * without a card either raise a box or, when a callback is passed, are reported to it by index.
 */
#include "station/PcscDiscovery.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "readers/PcscReader.h"
#include "station/EscapeHint.h"
#include "station/StationState.h"
#include "tests/support/PcscStation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using pcscsim::ReaderFamily;
using pcscsim::ReaderScript;

// Fields not set here keep ReaderScript's defaults, so PSN and firmware bytes are set per test
// wherever a record must show them.
ReaderScript Reader(std::string name, ReaderFamily family, bool card) {
    ReaderScript script;
    script.friendlyName = std::move(name);
    script.family = family;
    script.card.present = card;
    return script;
}

// Reads the wide buffer only up to the length BoundedLength allows within cap, so an unterminated
// record field is still read in bounds.
std::string Narrow(const char16_t *text, std::size_t cap) {
    return text::Narrow({text, text::BoundedLength(text, cap)});
}
// Takes the cap from the array's own size, so record fields can be passed as they are.
template <std::size_t N> std::string Narrow(const char16_t (&text)[N]) {
    return Narrow(text, N);
}

// Each test brings its own readers; the message box is answered at once and
// counted, and a test may act while the box is up (as the operator would).
class PcscDiscoveryTest : public ::testing::Test {
  protected:
    // Clearing the station and dialog first keeps counts and boxes from an earlier test out of
    // this one. The handler returns at once, as if the operator had clicked OK, and then passes
    // the number of boxes so far to onBox_.
    void SetUp() override {
        ResetStation();
        dlg::TheDialog().Clear();
        dlg::TheDialog().SetMessageBoxHandler(
            [this](std::u16string_view text, dlg::MessageIcon icon) {
                boxes_.push_back(text::Narrow(text));
                icons_.push_back(icon);
                if (onBox_)
                    onBox_(boxes_.size());
            });
    }
    // Removing the handler keeps a lambda that captures this from outliving the fixture.
    void TearDown() override { dlg::TheDialog().SetMessageBoxHandler(nullptr); }

    // emplace destroys any station already held before it builds the new one.
    void Start(std::vector<ReaderScript> readers) { station_.emplace(std::move(readers)); }
    ReaderRecord &Record(std::size_t i) { return Station().pcscReaders[i]; }

    std::optional<testsupport::PcscStation> station_;
    std::vector<std::string> boxes_;
    std::vector<dlg::MessageIcon> icons_;
    std::function<void(std::size_t)> onBox_;
};

// Reader 0's PSN bytes 01 23 AB CD give the hex text 0123ABCD and the decimal 19114957. The
// cardless NFC reader is reached over USB in direct mode (sharedMode 0). The foreign reader
// becomes OtherPcsc with empty texts, but it is still opened shared.
TEST_F(PcscDiscoveryTest, ClassifiesTheThreeReaderKinds) {
    ReaderScript varnex = Reader("Varnex Series USB", ReaderFamily::VarnexUsb, true);
    varnex.psn = {0x01, 0x23, 0xAB, 0xCD};
    varnex.fwMajor = 0x01;
    varnex.fwMinor = 0x05;
    ReaderScript nfc = Reader("NFC Reader 00000000", ReaderFamily::NfcUsb, false);
    nfc.psn = {0x00, 0x00, 0xFF, 0xFF};
    nfc.fwMajor = 0x03;
    nfc.fwMinor = 0x07;
    Start({varnex, nfc, Reader("Foreign Reader", ReaderFamily::Foreign, true)});

    DiscoverPcscReaders();

    ASSERT_EQ(Station().pcscReaderCount, 3u);
    struct Expected {
        ReaderKind kind;
        const char *version, *psnHex, *psnDec, *port;
        std::uint8_t major, minor;
        std::uint32_t shared;
    } expected[] = {
        {VarnexUsb, " v01.05", " PSN (hex): 0123ABCD", " PSN (dec): 0019114957", "CCID", 0x01, 0x05,
         1},
        {NfcUsb, " v03.07", " PSN (hex): 0000FFFF", " PSN (dec): 0000065535", "USB", 0x03, 0x07, 0},
        {OtherPcsc, "", "", "", "", 0, 0, 1},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const ReaderRecord &r = Record(i);
        const Expected &e = expected[i];
        SCOPED_TRACE(station_->ReaderName(i));
        EXPECT_EQ(Narrow(r.name), station_->ReaderName(i));
        EXPECT_EQ(r.kind, e.kind);
        EXPECT_EQ(Narrow(r.versionText), e.version);
        EXPECT_EQ(Narrow(r.psnHexText), e.psnHex);
        EXPECT_EQ(Narrow(r.psnDecText), e.psnDec);
        EXPECT_EQ(Narrow(r.portText), e.port);
        EXPECT_EQ(r.fwMajor, e.major);
        EXPECT_EQ(r.fwMinor, e.minor);
        EXPECT_EQ(r.sharedMode, e.shared);
    }
    EXPECT_EQ(Station().kindFound[VarnexUsb], 1u);
    EXPECT_EQ(Station().firstIndex[VarnexUsb], 0u);
    EXPECT_EQ(Station().kindFound[NfcUsb], 1u);
    EXPECT_EQ(Station().firstIndex[NfcUsb], 1u);
    // boxes_.front() is only streamed when the expectation fails, that is, when there is at least
    // one box to print.
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    // The NFC reader was asked in direct mode only: it never saw a card command.
    EXPECT_TRUE(station_->ReceivedApdus(1).empty());
}

// Readers 0 and 1 each raise the box. After it, reader 0 is still found as NfcUsb over CCID, while
// the cardless Varnex reader falls back to OtherPcsc. Reader 2, which has the eight-zero name, is
// asked over USB and raises no box.
TEST_F(PcscDiscoveryTest, CcidReaderWithoutCardAsksOnceThenTriesTheEscapeQuery) {
    Start({Reader("NFC CCID Reader", ReaderFamily::NfcUsb, false),
           Reader("Varnex Series USB", ReaderFamily::VarnexUsb, false),
           Reader("NFC Reader 00000000", ReaderFamily::NfcUsb, false)});

    DiscoverPcscReaders();

    ASSERT_EQ(Station().pcscReaderCount, 3u);
    ASSERT_EQ(boxes_.size(), 2u) << "one box per CCID reader without card";
    const std::string box = "CCID reader detected without card. Kindly place the test card on "
                            "the reader and perform \"Reader Scan\" again.";
    EXPECT_EQ(boxes_[0], box);
    EXPECT_EQ(boxes_[1], box);
    EXPECT_EQ(icons_[0], dlg::MessageIcon::Information);

    EXPECT_EQ(Record(0).kind, NfcUsb);
    EXPECT_EQ(Narrow(Record(0).portText), "CCID");
    EXPECT_EQ(Record(0).sharedMode, 1u);
    EXPECT_EQ(Record(1).kind, OtherPcsc);
    EXPECT_EQ(Record(2).kind, NfcUsb);
    EXPECT_EQ(Narrow(Record(2).portText), "USB");
    // The first NfcUsb record is reader 0 because it was classified over CCID, ahead of reader 2.
    EXPECT_EQ(Station().firstIndex[NfcUsb], 0u);
    EXPECT_EQ(Station().kindFound[VarnexUsb], 0u);
}

// The station check's discovery: the same classification, and the readers
// without a card are named to the caller instead of asking anyone.
TEST_F(PcscDiscoveryTest, DiscoveryWithoutAskingNamesTheReadersWithoutCard) {
    Start({Reader("NFC CCID Reader", ReaderFamily::NfcUsb, false),
           Reader("Varnex Series USB", ReaderFamily::VarnexUsb, false),
           Reader("Varnex Series USB", ReaderFamily::VarnexUsb, true)});

    std::vector<std::uint32_t> withoutCard;
    // With a callback, indices 0 and 1 of the cardless readers are handed over in order and no box
    // appears. Reader 2 has a card and is classified VarnexUsb as usual.
    DiscoverPcscReaders([&](std::uint32_t index) { withoutCard.push_back(index); });

    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(withoutCard, (std::vector<std::uint32_t>{0, 1}));
    ASSERT_EQ(Station().pcscReaderCount, 3u);
    EXPECT_EQ(Record(0).kind, NfcUsb);
    EXPECT_EQ(Record(1).kind, OtherPcsc);
    EXPECT_EQ(Record(2).kind, VarnexUsb);
}

TEST_F(PcscDiscoveryTest, CardPlacedWhileTheBoxIsUpLetsTheReaderAnswer) {
    Start({Reader("Varnex Series USB", ReaderFamily::VarnexUsb, false)});
    // The card is placed while the box is up, so the reader's query after the box finds it and the
    // reader counts as VarnexUsb over CCID.
    onBox_ = [this](std::size_t) { station_->SetCardPresent(0, true); };

    DiscoverPcscReaders();

    EXPECT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(Record(0).kind, VarnexUsb);
    EXPECT_EQ(Narrow(Record(0).portText), "CCID");
    EXPECT_EQ(Station().kindFound[VarnexUsb], 1u);
}

TEST_F(PcscDiscoveryTest, EachReaderGetsItsOwnModeAndTheFirstOfAKindIsKept) {
    Start({Reader("NFC Reader 00000000", ReaderFamily::NfcUsb, false),
           Reader("Foreign Reader", ReaderFamily::Foreign, true),
           Reader("NFC Reader 00000000", ReaderFamily::NfcUsb, true),
           Reader("Another NFC Reader", ReaderFamily::NfcUsb, true)});
    // Presetting VarnexUsb's count and index shows that discovery zeroes kindFound but leaves
    // firstIndex as it was.
    Station().kindFound[VarnexUsb] = 1;
    Station().firstIndex[VarnexUsb] = 7;

    DiscoverPcscReaders();

    ASSERT_EQ(Station().pcscReaderCount, 4u);
    // Both eight-zero NFC readers (0 and 2) are direct over USB, whether or not they hold a card.
    // The other NFC reader (3) and the foreign one (1) are shared. firstIndex for NfcUsb stays at
    // the first one found, 0, not 2.
    const std::uint32_t shared[] = {0, 1, 0, 1};
    const char *ports[] = {"USB", "", "USB", "CCID"};
    const ReaderKind kinds[] = {NfcUsb, OtherPcsc, NfcUsb, NfcUsb};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Record(i).sharedMode, shared[i]) << i;
        EXPECT_EQ(Narrow(Record(i).portText), ports[i]) << i;
        EXPECT_EQ(Record(i).kind, kinds[i]) << i;
    }
    EXPECT_EQ(Station().firstIndex[NfcUsb], 0u);
    EXPECT_EQ(Station().kindFound[VarnexUsb], 0u);
    EXPECT_EQ(Station().firstIndex[VarnexUsb], 7u) << "firstIndex is never cleared";
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(PcscDiscoveryTest, NoServiceMeansNoReadersAndNoBox) {
    // The first discovery fills the counts, so the second one, run after the service stops, can
    // show that they are cleared.
    Start({Reader("Varnex Series USB", ReaderFamily::VarnexUsb, true)});
    DiscoverPcscReaders();
    ASSERT_EQ(Station().pcscReaderCount, 1u);
    ASSERT_EQ(Station().kindFound[VarnexUsb], 1u);

    station_->StopPcscd();
    DiscoverPcscReaders();

    EXPECT_EQ(Station().pcscReaderCount, 0u);
    EXPECT_EQ(Station().kindFound[VarnexUsb], 0u);
    EXPECT_EQ(Station().kindFound[NfcUsb], 0u);
    EXPECT_TRUE(boxes_.empty());
    // lastResult keeps the failing PC/SC status from the attempt to reach the stopped service.
    EXPECT_NE(PcscReader().lastResult, SCARD_S_SUCCESS);
}

// An eight-zero reader behind the real CCID driver is an NFC USB reader when
// the driver lets the escape through, and otherwise a reader of no kind with
// a hint that names it and the fix.
TEST_F(PcscDiscoveryTest, EightZeroReaderBehindLibccidNeedsTheEscapeAllowed) {
    // The case needs the host's CCID driver, so it is skipped where that driver is absent.
    if (!testsupport::HasCcidDriver())
        GTEST_SKIP() << testsupport::kNoCcidDriver;
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "escape allowed" : "escape forbidden");
        // Both the state and the station are rebuilt on every pass, so the forbidden pass sees no
        // records or hints left over from the allowed pass.
        ResetStation();
        station_.reset();
        ReaderScript nfc = Reader("NFC USB Reader 00000000", ReaderFamily::NfcUsb, true);
        nfc.driver = pcscsim::ReaderDriver::CcidSerial;
        nfc.ccidEscape = allowed;
        Start({Reader("Varnex Series USB Reader", ReaderFamily::VarnexUsb, true), nfc});
        DiscoverPcscReaders();

        ASSERT_EQ(Station().pcscReaderCount, 2u);
        EXPECT_EQ(Record(0).kind, VarnexUsb);
        // The Varnex reader is classified without any escape, so its record names no escape road.
        EXPECT_EQ(Record(0).escapeRoad, std::uint8_t(EscapeRoad::None));
        EXPECT_EQ(Station().kindFound[NfcUsb], allowed ? 1u : 0u);
        const std::vector<std::string> hints = ForbiddenEscapeHints();
        if (allowed) {
            EXPECT_EQ(Record(1).kind, NfcUsb);
            EXPECT_EQ(Narrow(Record(1).psnHexText), " PSN (hex): 12AB34CD");
            EXPECT_EQ(Narrow(Record(1).versionText), " v01.05");
            EXPECT_EQ(Narrow(Record(1).portText), "USB");
            EXPECT_EQ(Record(1).escapeRoad, std::uint8_t(EscapeRoad::CcidEscape));
            EXPECT_TRUE(hints.empty());
        } else {
            EXPECT_EQ(Record(1).kind, OtherPcsc);
            EXPECT_EQ(Record(1).escapeRoad, std::uint8_t(EscapeRoad::CcidEscapeForbidden));
            ASSERT_EQ(hints.size(), 1u);
            // The hint quotes the reader as the PC/SC service names it, with " 00 00" after the
            // friendly name, and gives the driver option and the service restart the operator
            // needs.
            EXPECT_NE(hints[0].find("\"NFC USB Reader 00000000 00 00\""), std::string::npos)
                << hints[0];
            EXPECT_NE(hints[0].find("ifdDriverOptions to 0x0001"), std::string::npos) << hints[0];
            EXPECT_NE(hints[0].find("restart pcscd"), std::string::npos) << hints[0];
        }
        EXPECT_TRUE(boxes_.empty());
    }
}

} // namespace
