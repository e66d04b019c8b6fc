/*
 * Tests the shared station state and its dialog: packing two version characters into a byte,
 * comparing firmware against the first record of a reader kind, clearing a record, the result
 * labels and colours of the test steps, the UID status line and the step check boxes. The fixture
 * resets the state and clears the dialog before each test, since every test uses the same ones.
 */
#include "station/StationState.h"
#include "panel/Dialog.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

class StationStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetStation();
        dlg::TheDialog().Clear();
    }
    // Copies exactly four characters, with no terminator, as the expected major and minor digit
    // pairs; by the packing rule tested below, "1205" stands for 0x12 and 0x05.
    void Expect(const char *digits) { std::memcpy(Station().expectedVersionDigits, digits, 4); }
};

// Each character gives one hex digit: '1','2' packs to 0x12. The non-digits 'A','B' pack like
// '1','2', and two NULs give 0x00.
TEST_F(StationStateTest, VersionDigitsPackAsDecimalReadInHex) {
    struct Case {
        char tens, units;
        std::uint8_t packed;
    } cases[] = {{'1', '2', 0x12},
                 {'0', '5', 0x05},
                 {'9', '9', 0x99},
                 {'0', '0', 0x00},
                 // not digits: the rule packs whatever the boxes hold
                 {'A', 'B', 0x12},
                 {'\0', '\0', 0x00}};
    for (const auto &c : cases)
        EXPECT_EQ(PackVersionDigits(c.tens, c.units), c.packed) << c.tens << c.units;
}

// The kind picks its record through firstIndex: VarnexUsb reads pcscReaders and NfcSerial reads
// serialReaders. With "1205" expected, the VarnexUsb record at index 2 (0x12, 0x05) matches, and
// the expected bytes are stored in the state. The NfcSerial record at index 1 has minor 0x06, so
// it matches only once "1206" is expected.
TEST_F(StationStateTest, CheckFirmwareVersionComparesTheFirstRecordOfTheKind) {
    Station().firstIndex[VarnexUsb] = 2;
    Station().pcscReaders[2].fwMajor = 0x12;
    Station().pcscReaders[2].fwMinor = 0x05;
    Station().firstIndex[NfcSerial] = 1;
    Station().serialReaders[1].fwMajor = 0x12;
    Station().serialReaders[1].fwMinor = 0x06;

    Expect("1205");
    EXPECT_TRUE(CheckFirmwareVersion(VarnexUsb));
    EXPECT_EQ(Station().expectedFwMajor, 0x12);
    EXPECT_EQ(Station().expectedFwMinor, 0x05);
    EXPECT_FALSE(CheckFirmwareVersion(NfcSerial));
    Expect("1206");
    EXPECT_TRUE(CheckFirmwareVersion(NfcSerial));
    EXPECT_FALSE(CheckFirmwareVersion(VarnexUsb));
}

TEST_F(StationStateTest, LegicAndOtherKindsNeverMatch) {
    Expect("0000");
    for (ReaderKind kind : {LegicSerial, None, OtherPcsc})
        EXPECT_FALSE(CheckFirmwareVersion(kind)) << int(kind);
}

TEST_F(StationStateTest, ClearedRecordIsAllZero) {
    ReaderRecord record;
    // Fills every byte with a nonzero pattern, so each zero read afterwards was written by
    // ClearRecord.
    std::memset(&record, 0x5A, sizeof record);
    ClearRecord(record);
    EXPECT_EQ(record.kind, None);
    EXPECT_EQ(record.name[0], 0);
    EXPECT_EQ(record.psnHexText[0], 0);
    EXPECT_EQ(record.fwMajor, 0);
    EXPECT_EQ(record.fwMinor, 0);
    EXPECT_EQ(record.sharedMode, 0u);
}

TEST_F(StationStateTest, StepResultsSetLabelAndColourTogether) {
    SetStepResult(GetUid, true);
    SetStepResult(Summary, false);
    EXPECT_EQ(Station().stepColour[GetUid], ColourPass);
    EXPECT_EQ(dlg::TheDialog().Text(dlg::IDC_RES_GET_UID), kPassText);
    EXPECT_EQ(Station().stepColour[Summary], ColourFail);
    EXPECT_EQ(dlg::TheDialog().Text(dlg::IDC_RES_SUMMARY), kFailText);
    EXPECT_EQ(std::u16string(kPassText).size(), 37u);

    ClearStepResults();
    for (int step = 0; step < kTestStepCount; ++step) {
        EXPECT_EQ(Station().stepColour[step], 0u);
        EXPECT_EQ(dlg::TheDialog().Text(ResultLabelOf(TestStep(step))).size(), 39u);
    }
}

} // namespace

#include "station/UidLine.h"

namespace {

TEST(UidLine, FitsUpToTenBytesAndMarksALongerUidAsCut) {
    struct Case {
        std::string hex;
        std::u16string line;
    } cases[] = {
        {"04A1B2C3", u" UID: 04A1B2C3"},
        {"0102030405060708090A", u" UID: 0102030405060708090A"},
        {"0102030405060708090A0B", u" UID: 010203040506070809..."},
        {std::string(510, 'F'), u" UID: FFFFFFFFFFFFFFFFFF..."},
        {"", u" UID: "},
    };
    for (const auto &c : cases) {
        // Reset before each case so no text from the previous case is left in statusText.
        ResetStation();
        // A UID of up to 20 hex digits is shown whole. A longer one keeps its first 18 digits and
        // ends in "...", as the 22- and 510-digit cases show.
        SetUidLine(c.hex);
        EXPECT_EQ(std::u16string(Station().statusText), c.line) << c.hex;
    }
    const std::uint8_t uid[] = {0x0A, 0xB0, 0x01};
    EXPECT_EQ(UidHex(uid, 3), "0AB001");
    SetUidErrorLine();
    EXPECT_EQ(std::u16string(Station().statusText), u" UID: ERROR");
}

} // namespace

namespace {

TEST(StepBoxes, EachStepReadsItsOwnBoxAndOnlyACheckTicksIt) {
    dlg::TheDialog().Clear();
    dlg::TheDialog().SetCheck(dlg::IDC_CHK_GET_UID, dlg::BST_CHECKED);
    // An indeterminate box does not count as ticked; only BST_CHECKED does.
    dlg::TheDialog().SetCheck(dlg::IDC_CHK_SUMMARY, dlg::BST_INDETERMINATE);
    EXPECT_FALSE(IsStepTicked(FwVersion));
    EXPECT_FALSE(IsStepTicked(ConnectCard));
    EXPECT_TRUE(IsStepTicked(GetUid));
    EXPECT_FALSE(IsStepTicked(WriteRead));
    EXPECT_FALSE(IsStepTicked(Summary));
}

} // namespace
