/*
 * Drives the dialog when a reader kind is chosen. SelectReaderKind first resets the shared state
 * through PrepareKindSelection and narrows the step boxes with ShowStepBoxes. It then fills the
 * reader fields from the kind's first record with ShowReaderFields, and finally sets the status
 * text, the radio buttons and the focus. Every call works on the one dialog that TheDialog
 * returns.
 */
#include "station/KindSelection.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"

namespace {

constexpr char16_t kNotApplicable[] = u" - NA -";
constexpr char16_t kReady[] = u" Ready";

constexpr int kStepBoxes[] = {dlg::IDC_CHK_FW_VERSION, dlg::IDC_CHK_CONNECT_CARD,
                              dlg::IDC_CHK_GET_UID, dlg::IDC_CHK_WRITE_READ, dlg::IDC_CHK_SUMMARY};
constexpr ReaderKind kSelectableKinds[] = {VarnexUsb, VarnexSerial, NfcUsb, NfcSerial, LegicSerial};

// Only adjusts boxes on top of PrepareKindSelection, which has enabled all five. Boxes not named
// for a kind keep their enabled state and check.
void ShowStepBoxes(ReaderKind kind) {
    dlg::Dialog &d = dlg::TheDialog();
    switch (kind) {
    case NfcSerial:
        d.Enable(dlg::IDC_CHK_GET_UID, false);
        d.SetCheck(dlg::IDC_CHK_GET_UID, dlg::BST_INDETERMINATE);
        break;
    case LegicSerial:
        d.SetCheck(dlg::IDC_CHK_FW_VERSION, dlg::BST_UNCHECKED);
        d.Enable(dlg::IDC_CHK_FW_VERSION, false);
        d.Enable(dlg::IDC_CHK_GET_UID, false);
        d.SetCheck(dlg::IDC_CHK_GET_UID, dlg::BST_INDETERMINATE);
        d.Enable(dlg::IDC_CHK_WRITE_READ, false);
        break;
    default:
        d.SetCheck(dlg::IDC_CHK_GET_UID, dlg::BST_CHECKED);
        break;
    }
}

void ShowReaderFields(ReaderKind kind, const ReaderRecord &record) {
    dlg::Dialog &d = dlg::TheDialog();
    const char16_t *fieldText = KindFieldText(kind);
    // A non-null KindFieldText replaces the record's own name in the name field.
    d.SetText(dlg::IDC_READER_NAME, fieldText ? fieldText : text::View(record.name));
    d.SetText(dlg::IDC_VERSION, text::View(record.versionText));
    d.SetText(dlg::IDC_PORT, text::View(record.portText));
    if (kind == LegicSerial) {
        d.SetText(dlg::IDC_PSN_HEX, kNotApplicable);
        d.SetText(dlg::IDC_PSN_DEC, kNotApplicable);
    } else {
        d.SetText(dlg::IDC_PSN_HEX, text::View(record.psnHexText));
        d.SetText(dlg::IDC_PSN_DEC, text::View(record.psnDecText));
    }
}

} // namespace

void PrepareKindSelection() {
    dlg::Dialog &d = dlg::TheDialog();
    for (int box : kStepBoxes)
        d.Enable(box, true);
    ClearStepResults();
    ClearStatusText();
}

void SelectReaderKind(ReaderKind kind) {
    dlg::Dialog &d = dlg::TheDialog();
    if (kind != LegicSerial) {
        d.Enable(dlg::IDC_MJ, true);
        d.Enable(dlg::IDC_MI, true);
    }
    // Must come before ShowStepBoxes, because it re-enables every box that ShowStepBoxes then
    // disables for the kind.
    PrepareKindSelection();

    ShowStepBoxes(kind);
    // With no detected reader of the kind, the empty record blanks the name, version, port and PSN
    // fields.
    static const ReaderRecord kEmptyRecord{};
    const ReaderRecord *record = FirstRecordOf(kind);
    ShowReaderFields(kind, record ? *record : kEmptyRecord);
    if (kind == LegicSerial) {
        d.Enable(dlg::IDC_MJ, false);
        d.Enable(dlg::IDC_MI, false);
    }

    SetStatusText(kReady);
    // Exactly one of the five radio buttons ends checked, which clears the previous selection.
    for (ReaderKind other : kSelectableKinds)
        d.SetCheck(RadioOf(other), other == kind ? dlg::BST_CHECKED : dlg::BST_UNCHECKED);
    d.SetFocus(dlg::IDC_MJ);
}
