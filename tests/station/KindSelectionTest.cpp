/*
 * Tests how choosing a reader kind and reporting a scan update the global StationState and the
 * test Dialog. The fixture resets both, then puts each kind's first reader in its own non-zero
 * slot and records that slot in firstIndex. A field filled from the wrong record then shows a
 * foreign tag or stays empty. The cases cover which record's text fills the fields, which step
 * checkboxes each kind checks or disables, how a new selection blanks the previous run, and how
 * scan results enable radios, pick a kind and set focus and the default button.
 */
#include "station/KindSelection.h"
#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "station/StationState.h"
#include "station/WindowSteps.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace dlg;

// Dialog text is wide, so it is narrowed for comparison with the std::string literals in the
// tables.
std::string Text(int id) {
    return text::Narrow(TheDialog().Text(id));
}

class KindSelectionTest : public ::testing::Test {
  protected:
    // The order matters. The station and the dialog are reset first, then the records and
    // firstIndex are filled, and ResetWindow runs last, with the test data already in place.
    void SetUp() override {
        ResetStation();
        TheDialog().Clear();
        StationState &s = Station();
        // Every kind's first reader sits in a slot other than 0, so a wrong
        // table or index shows up as empty fields.
        Fill(s.pcscReaders[2], "VU", "USB");
        Fill(s.pcscReaders[3], "NU", "CCID");
        Fill(s.serialReaders[4], "VS", " COM5: 9600-8-N-1");
        Fill(s.serialReaders[5], "NS", " COM6: 115200-8-N-1");
        Fill(s.serialReaders[6], "LS", " COM7: 115200-8-N-1");
        s.firstIndex[VarnexUsb] = 2;
        s.firstIndex[NfcUsb] = 3;
        s.firstIndex[VarnexSerial] = 4;
        s.firstIndex[NfcSerial] = 5;
        s.firstIndex[LegicSerial] = 6;
        ResetWindow();
    }
    // Every field embeds the tag, so any field taken from another kind's record is recognisable.
    // portText is copied unchanged.
    static void Fill(ReaderRecord &r, const std::string &tag, const char *port) {
        text::CopyWide(text::Widen("LEGIC " + tag), r.name);
        text::CopyWide(text::Widen(" v" + tag), r.versionText);
        text::CopyWide(text::Widen(" PSN (hex): " + tag), r.psnHexText);
        text::CopyWide(text::Widen(" PSN (dec): " + tag), r.psnDecText);
        text::CopyWide(text::Widen(port), r.portText);
    }
};

// Each row lists the name field, whether the PSN is shown, and the state and enablement of the
// step checkboxes. For LegicSerial the name comes from the record itself ("LEGIC LS"), the PSN
// fields read " - NA -", and the firmware, UID, write-read and version boxes are all disabled.
// NfcSerial disables only the UID step, leaving it indeterminate.
TEST_F(KindSelectionTest, EachKindShowsItsFirstReaderAndTheStepsItSupports) {
    struct Case {
        ReaderKind kind;
        const char *tag, *port;
        const char *nameField;
        bool psnShown;
        int fwBox, getUidBox;
        bool fwEnabled, getUidEnabled, writeReadEnabled, versionBoxes;
    } cases[] = {
        {VarnexUsb, "VU", "USB", " Varnex Series - USB", true, BST_CHECKED, BST_CHECKED, true, true,
         true, true},
        {VarnexSerial, "VS", " COM5: 9600-8-N-1", " Varnex Series - Serial", true, BST_CHECKED,
         BST_CHECKED, true, true, true, true},
        {NfcUsb, "NU", "CCID", " NFC - USB", true, BST_CHECKED, BST_CHECKED, true, true, true,
         true},
        {NfcSerial, "NS", " COM6: 115200-8-N-1", " NFC - Serial", true, BST_CHECKED,
         BST_INDETERMINATE, true, false, true, true},
        {LegicSerial, "LS", " COM7: 115200-8-N-1", "LEGIC LS", false, BST_UNCHECKED,
         BST_INDETERMINATE, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(KindLogText(c.kind));
        // SetUp is called again so each row starts from a freshly reset station and dialog, not
        // from the previous row's selection.
        SetUp();
        SelectReaderKind(c.kind);
        Dialog &d = TheDialog();
        const std::string tag = c.tag;

        EXPECT_EQ(Text(IDC_READER_NAME), c.nameField);
        EXPECT_EQ(Text(IDC_VERSION), " v" + tag);
        EXPECT_EQ(Text(IDC_PORT), c.port);
        EXPECT_EQ(Text(IDC_PSN_HEX), c.psnShown ? " PSN (hex): " + tag : " - NA -");
        EXPECT_EQ(Text(IDC_PSN_DEC), c.psnShown ? " PSN (dec): " + tag : " - NA -");

        EXPECT_EQ(d.Check(IDC_CHK_FW_VERSION), c.fwBox);
        EXPECT_EQ(d.Check(IDC_CHK_GET_UID), c.getUidBox);
        EXPECT_EQ(d.IsEnabled(IDC_CHK_FW_VERSION), c.fwEnabled);
        EXPECT_EQ(d.IsEnabled(IDC_CHK_GET_UID), c.getUidEnabled);
        EXPECT_EQ(d.IsEnabled(IDC_CHK_WRITE_READ), c.writeReadEnabled);
        EXPECT_TRUE(d.IsEnabled(IDC_CHK_CONNECT_CARD));
        EXPECT_TRUE(d.IsEnabled(IDC_CHK_SUMMARY));
        EXPECT_EQ(d.IsEnabled(IDC_MJ), c.versionBoxes);
        EXPECT_EQ(d.IsEnabled(IDC_MI), c.versionBoxes);

        // Exactly one radio, the selected kind's, is checked.
        for (ReaderKind other : {VarnexUsb, VarnexSerial, NfcUsb, NfcSerial, LegicSerial})
            EXPECT_EQ(d.Check(RadioOf(other)), other == c.kind ? BST_CHECKED : BST_UNCHECKED)
                << KindLogText(other);
        EXPECT_EQ(Text(IDC_STATUS), " Ready");
        EXPECT_EQ(d.Focus(), IDC_MJ);
    }
}

// A finished run's colours, result labels and status text must all be cleared when the kind
// changes. The status text must become an empty string.
TEST_F(KindSelectionTest, SelectingAKindBlanksThePreviousRun) {
    SelectReaderKind(VarnexUsb);
    SetStepResult(FwVersion, false);
    SetStepResult(Summary, true);
    text::CopyWide(u" UID: 04A1B2C3", Station().statusText);

    SelectReaderKind(NfcUsb);
    for (int step = 0; step < kTestStepCount; ++step) {
        EXPECT_EQ(Station().stepColour[step], 0u) << step;
        EXPECT_EQ(TheDialog().Text(ResultLabelOf(static_cast<TestStep>(step))), kBlankResultText)
            << step;
    }
    EXPECT_EQ(Station().statusText[0], u'\0');
}

// Leaving LegicSerial re-enables the boxes it disabled. NfcSerial still keeps the UID box
// indeterminate, and only a kind that supports that step restores it to checked and enabled.
TEST_F(KindSelectionTest, LeavingARestrictedKindRestoresTheBoxes) {
    SelectReaderKind(LegicSerial);
    SelectReaderKind(NfcSerial);
    EXPECT_TRUE(TheDialog().IsEnabled(IDC_MJ));
    EXPECT_TRUE(TheDialog().IsEnabled(IDC_MI));
    EXPECT_TRUE(TheDialog().IsEnabled(IDC_CHK_FW_VERSION));
    EXPECT_TRUE(TheDialog().IsEnabled(IDC_CHK_WRITE_READ));
    EXPECT_EQ(TheDialog().Check(IDC_CHK_GET_UID), BST_INDETERMINATE);

    SelectReaderKind(VarnexUsb);
    EXPECT_EQ(TheDialog().Check(IDC_CHK_GET_UID), BST_CHECKED);
    EXPECT_TRUE(TheDialog().IsEnabled(IDC_CHK_GET_UID));
}

// This derived fixture reuses the same setup, and the scan tests are grouped under their own name.
class ScanResultTest : public KindSelectionTest {};

// The rows show the order of preference: VarnexUsb over LegicSerial, NfcSerial over LegicSerial,
// and VarnexSerial over NfcUsb. A lone LegicSerial is taken as it is. Only the radios of found
// kinds are enabled.
TEST_F(ScanResultTest, TheFirstKindInPriorityIsSelected) {
    struct Case {
        std::vector<ReaderKind> found;
        ReaderKind selected;
    } cases[] = {
        {{VarnexUsb, LegicSerial}, VarnexUsb},
        {{LegicSerial, NfcSerial}, NfcSerial},
        {{NfcUsb, VarnexSerial}, VarnexSerial},
        {{LegicSerial}, LegicSerial},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(KindLogText(c.selected));
        SetUp();
        for (ReaderKind kind : c.found)
            Station().kindFound[kind] = 1;
        ShowScanResult();
        Dialog &d = TheDialog();
        for (ReaderKind kind : {VarnexUsb, VarnexSerial, NfcUsb, NfcSerial, LegicSerial}) {
            const bool found = std::find(c.found.begin(), c.found.end(), kind) != c.found.end();
            EXPECT_EQ(d.IsEnabled(RadioOf(kind)), found) << KindLogText(kind);
            EXPECT_EQ(d.Check(RadioOf(kind)) == BST_CHECKED, kind == c.selected)
                << KindLogText(kind);
        }
        EXPECT_TRUE(d.IsEnabled(IDC_START_TEST));
        EXPECT_TRUE(d.IsEnabled(IDC_READER_SCAN));
        EXPECT_EQ(d.DefaultButton(), IDC_START_TEST);
        EXPECT_EQ(Station().noReadersDetected, 0u);

        // Setting scanFinished lets EndOfScanStep act. It moves focus to the version box and
        // clears the flag.
        Station().scanFinished = 1;
        EndOfScanStep();
        EXPECT_EQ(d.Focus(), IDC_MJ);
        EXPECT_EQ(Station().scanFinished, 0u);
    }
}

TEST_F(ScanResultTest, NothingFoundLeavesOnlyReaderScan) {
    ShowScanResult();
    Dialog &d = TheDialog();
    // The predicate assumes the checkbox ids and the first radio ids are contiguous ranges. Among
    // these buttons, only Reader Scan may remain enabled.
    for (int id = kFirstControlId; id <= kLastControlId; ++id) {
        const bool button = id == IDC_START_TEST || id == IDC_READER_SCAN || id == IDC_MJ ||
                            id == IDC_MI || (id >= IDC_CHK_FW_VERSION && id <= IDC_CHK_SUMMARY) ||
                            (id >= IDC_RADIO_VARNEX_USB && id <= IDC_RADIO_NFC_SERIAL) ||
                            id == IDC_RADIO_LEGIC_SERIAL;
        if (button) {
            EXPECT_EQ(d.IsEnabled(id), id == IDC_READER_SCAN) << id;
        }
    }
    EXPECT_EQ(Text(IDC_STATUS), " Readers not detected\n");

    // With nothing found, finishing the scan puts both focus and the default button on Reader Scan
    // and clears both flags.
    Station().scanFinished = 1;
    EndOfScanStep();
    EXPECT_EQ(d.Focus(), IDC_READER_SCAN);
    EXPECT_EQ(d.DefaultButton(), IDC_READER_SCAN);
    EXPECT_EQ(Station().noReadersDetected, 0u);
    EXPECT_EQ(Station().scanFinished, 0u);
}

// scanFinished is not set here. EndOfScanStep must therefore leave the focus, the missing default
// button and noReadersDetected exactly as they were.
TEST_F(ScanResultTest, EndOfScanStepWaitsForTheScanToFinish) {
    TheDialog().SetFocus(IDC_READER_SCAN);
    Station().noReadersDetected = 1;
    EndOfScanStep();
    EXPECT_EQ(TheDialog().Focus(), IDC_READER_SCAN);
    EXPECT_EQ(TheDialog().DefaultButton(), kNoControl);
    EXPECT_EQ(Station().noReadersDetected, 1u);
}

} // namespace
