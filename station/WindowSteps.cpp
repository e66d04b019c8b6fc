/*
 * Sets the window's controls for each stage around a scan: ResetWindow puts it in its empty start
 * state, ShowScanResult and then EndOfScanStep present a finished scan, and PrepareRoadScan and
 * ReadyForNextReader clear the reader's controls while a reader is swapped. They share kindFound,
 * the step results and the scan flags in Station(), and kScanOrder fixes both the radio order and
 * which found kind a scan selects.
 */
#include "station/WindowSteps.h"

#include "panel/Dialog.h"
#include "station/KindSelection.h"
#include "station/StationState.h"

namespace {

constexpr char16_t kStatusCaption[] = u" Status";
constexpr char16_t kReadersNotDetected[] = u" Readers not detected\n";

// Priority of the kinds when a scan selects one, and the order in which their
// radio buttons are enabled.
constexpr ReaderKind kScanOrder[] = {VarnexUsb, VarnexSerial, NfcUsb, NfcSerial, LegicSerial};

} // namespace

void ResetWindow() {
    dlg::Dialog &d = dlg::TheDialog();
    struct Box {
        int id;
        int state;
    };
    constexpr Box kBoxes[] = {{dlg::IDC_CHK_FW_VERSION, dlg::BST_CHECKED},
                              {dlg::IDC_CHK_CONNECT_CARD, dlg::BST_INDETERMINATE},
                              {dlg::IDC_CHK_GET_UID, dlg::BST_CHECKED},
                              {dlg::IDC_CHK_WRITE_READ, dlg::BST_UNCHECKED},
                              {dlg::IDC_CHK_SUMMARY, dlg::BST_INDETERMINATE}};
    // The boxes get their fixed start states and are then all disabled.
    for (const Box &box : kBoxes)
        d.SetCheck(box.id, box.state);
    for (const Box &box : kBoxes)
        d.Enable(box.id, false);
    for (ReaderKind kind : kScanOrder) {
        d.SetCheck(RadioOf(kind), dlg::BST_UNCHECKED);
        d.Enable(RadioOf(kind), false);
    }
    for (int id : {dlg::IDC_START_TEST, dlg::IDC_READER_SCAN, dlg::IDC_MJ, dlg::IDC_MI})
        d.Enable(id, false);
    d.SetText(dlg::IDC_MJ, u"");
    d.SetText(dlg::IDC_MI, u"");
    d.SetText(dlg::IDC_STATUS, kStatusCaption);
    for (int id : {dlg::IDC_READER_NAME, dlg::IDC_PSN_HEX, dlg::IDC_PSN_DEC, dlg::IDC_PORT,
                   dlg::IDC_VERSION})
        d.SetText(id, u"");
    // Besides the window, the scan state, step results and found kinds are emptied.
    Station().scanState = Idle;
    ClearStepResults();
    ClearKindFound();
}

void ShowScanResult() {
    dlg::Dialog &d = dlg::TheDialog();
    StationState &s = Station();
    d.Enable(dlg::IDC_READER_SCAN, true);
    const ReaderKind *first = nullptr;
    // Every found kind's radio is enabled and the first one in kScanOrder is selected: with NfcUsb
    // and LegicSerial found, NfcUsb.
    for (const ReaderKind &kind : kScanOrder) {
        if (!s.kindFound[kind])
            continue;
        d.Enable(RadioOf(kind), true);
        if (!first)
            first = &kind;
    }
    if (!first) {
        // EndOfScanStep reads and clears this flag to put the focus back on Reader Scan.
        s.noReadersDetected = 1;
        d.Enable(dlg::IDC_START_TEST, false);
        SetStatusText(kReadersNotDetected);
        return;
    }
    s.noReadersDetected = 0;
    SelectReaderKind(*first);
    d.Enable(dlg::IDC_START_TEST, true);
    d.SetDefaultButton(dlg::IDC_START_TEST);
}

void EndOfScanStep() {
    dlg::Dialog &d = dlg::TheDialog();
    StationState &s = Station();
    // Acts only once a scan has set scanFinished, and clears it so the next call does nothing
    // until it is set again.
    if (!s.scanFinished)
        return;
    if (s.noReadersDetected) {
        d.SetFocus(dlg::IDC_READER_SCAN);
        d.SetDefaultButton(dlg::IDC_READER_SCAN);
        s.noReadersDetected = 0;
    } else {
        d.SetDefaultButton(dlg::IDC_START_TEST);
        d.SetFocus(dlg::IDC_MJ);
    }
    s.scanFinished = 0;
}

namespace {

constexpr int kReaderFields[] = {dlg::IDC_READER_NAME, dlg::IDC_PSN_HEX, dlg::IDC_PSN_DEC,
                                 dlg::IDC_PORT, dlg::IDC_VERSION};
constexpr char16_t kSearchingForTheReader[] = u" Looking at the new reader...";

// Empties the radios and reader fields; the step results and found kinds are left to the callers.
void ClearKindSelection() {
    dlg::Dialog &d = dlg::TheDialog();
    for (ReaderKind kind : kScanOrder) {
        d.SetCheck(RadioOf(kind), dlg::BST_UNCHECKED);
        d.Enable(RadioOf(kind), false);
    }
    for (int id : kReaderFields)
        d.SetText(id, u"");
}

} // namespace

void PrepareRoadScan() {
    dlg::Dialog &d = dlg::TheDialog();
    d.Enable(dlg::IDC_START_TEST, false);
    d.Enable(dlg::IDC_READER_SCAN, false);
    ClearKindSelection();
    ClearStepResults();
    SetStatusText(kSearchingForTheReader);
}

void ReadyForNextReader(const char16_t *status, bool keepResults) {
    dlg::Dialog &d = dlg::TheDialog();
    ClearKindSelection();
    // keepResults leaves the last run's step results in view while the next reader is awaited.
    if (!keepResults)
        ClearStepResults();
    ClearKindFound();
    // Start Test is disabled and Reader Scan and the version boxes are enabled, so the next step
    // open to the operator is a scan.
    d.Enable(dlg::IDC_START_TEST, false);
    d.Enable(dlg::IDC_READER_SCAN, true);
    d.Enable(dlg::IDC_MJ, true);
    d.Enable(dlg::IDC_MI, true);
    d.SetDefaultButton(dlg::IDC_READER_SCAN);
    d.SetText(dlg::IDC_STATUS, status);
}
