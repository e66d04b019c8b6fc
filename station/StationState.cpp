/*
 * Holds the program's single StationState and the helpers that the window, the reader scan and the
 * test procedures use on it. These include resetting, finding a kind's first record, and checking
 * firmware against the expected digits. SetStepResult and ClearStepResults keep a step's colour in
 * stepColour and its dialog label changing together, and the colour is what the record later reads
 * back as the outcome. The rest maps a ReaderKind to its window text, log text, option name and
 * radio control.
 */
#include "station/StationState.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "station/TestRunFacts.h"

#include <cstring>

namespace {
// Zero-initialised as a static, which is the state ResetStation returns to.
StationState gStation{};
}

StationState &Station() {
    return gStation;
}

std::string &LinePcscReader() {
    // Function-local static, built on first use and shared by every caller.
    static std::string name;
    return name;
}

void ResetStation() {
    LinePcscReader().clear();
    StationState &s = gStation;
    // Each field is cleared on its own, because scanState and scanFinished are atomics and are
    // stored to rather than cleared with memset.
    std::memset(s.serialReaders, 0, sizeof s.serialReaders);
    std::memset(s.pcscReaders, 0, sizeof s.pcscReaders);
    s.pcscReaderCount = 0;
    std::memset(s.kindFound, 0, sizeof s.kindFound);
    std::memset(s.firstIndex, 0, sizeof s.firstIndex);
    s.scanState = Scanning;
    s.scanFinished = 0;
    s.noReadersDetected = 0;
    std::memset(s.expectedVersionDigits, 0, sizeof s.expectedVersionDigits);
    s.expectedFwMajor = 0;
    s.expectedFwMinor = 0;
    std::memset(s.stepColour, 0, sizeof s.stepColour);
    std::memset(s.statusText, 0, sizeof s.statusText);
    std::memset(s.programVersionText, 0, sizeof s.programVersionText);
}

void ClearRecord(ReaderRecord &record) {
    std::memset(&record, 0, sizeof record);
}

ReaderRecord *FirstRecordOf(ReaderKind kind) {
    StationState &s = gStation;
    switch (kind) {
    case VarnexUsb:
    case NfcUsb:
        // After a reset firstIndex is 0, so a kind never found still points at slot 0. Callers
        // tell such a slot apart by its kind being None. The bounds check only keeps an index
        // inside its table.
        return s.firstIndex[kind] < kPcscSlots ? &s.pcscReaders[s.firstIndex[kind]] : nullptr;
    case VarnexSerial:
    case NfcSerial:
    case LegicSerial:
        return s.firstIndex[kind] < kSerialSlots ? &s.serialReaders[s.firstIndex[kind]] : nullptr;
    default:
        return nullptr;
    }
}

std::uint8_t PackVersionDigits(char tens, char units) {
    // Tens go in the high nibble and the low nibble of units in the low one. The high bits of tens
    // fall off in the cast: '1','2' (0x31, 0x32) gives 0x310 truncated to 0x10, or 0x02, which is
    // 0x12.
    return static_cast<std::uint8_t>((static_cast<unsigned char>(tens) << 4) |
                                     (static_cast<unsigned char>(units) & 0x0F));
}

bool CheckFirmwareVersion(ReaderKind kind) {
    StationState &s = gStation;
    // The expected bytes are stored even for Legic, which always fails the check: digits "0105"
    // give major 0x01 and minor 0x05.
    s.expectedFwMajor = PackVersionDigits(s.expectedVersionDigits[0], s.expectedVersionDigits[1]);
    s.expectedFwMinor = PackVersionDigits(s.expectedVersionDigits[2], s.expectedVersionDigits[3]);
    if (kind == LegicSerial)
        return false;
    const ReaderRecord *record = FirstRecordOf(kind);
    // A missing record fails the check, and so does a mismatch in either byte.
    return record && record->fwMajor == s.expectedFwMajor && record->fwMinor == s.expectedFwMinor;
}

void SetStatusText(const char16_t *text) {
    // A null text blanks the status control.
    dlg::TheDialog().SetText(dlg::IDC_STATUS, text ? std::u16string_view(text) : u"");
}

int ResultLabelOf(TestStep step) {
    static constexpr int kLabels[kTestStepCount] = {dlg::IDC_RES_FW_VERSION,
                                                    dlg::IDC_RES_CONNECT_CARD, dlg::IDC_RES_GET_UID,
                                                    dlg::IDC_RES_WRITE_READ, dlg::IDC_RES_SUMMARY};
    // step must be in 0..kTestStepCount-1; there is no bounds check.
    return kLabels[step];
}

bool IsStepTicked(TestStep step) {
    // The step boxes 1003..1007 follow the order of TestStep.
    return dlg::TheDialog().Check(int{dlg::IDC_CHK_FW_VERSION} + int{step}) == dlg::BST_CHECKED;
}

void SetStepResult(TestStep step, bool pass) {
    gStation.stepColour[step] = pass ? ColourPass : ColourFail;
    NoteStepVerdict(step);
    dlg::TheDialog().SetText(ResultLabelOf(step), pass ? kPassText : kFailText);
}

void ClearStepResults() {
    // Label order as the window blanks them: 1008, 1010, 1009, 1011, 1012.
    for (int step = 0; step < kTestStepCount; ++step) {
        // Colour 0 is neither pass nor fail, and the record reads it as "not run".
        gStation.stepColour[step] = 0;
        dlg::TheDialog().SetText(ResultLabelOf(static_cast<TestStep>(step)), kBlankResultText);
    }
}

void ClearKindFound() {
    std::memset(gStation.kindFound, 0, sizeof gStation.kindFound);
}

void ClearStatusText() {
    std::memset(gStation.statusText, 0, sizeof gStation.statusText);
}

const char16_t *KindFieldText(ReaderKind kind) {
    switch (kind) {
    case VarnexUsb:
        return u" Varnex Series - USB";
    case VarnexSerial:
        return u" Varnex Series - Serial";
    case NfcUsb:
        return u" NFC - USB";
    case NfcSerial:
        return u" NFC - Serial";
    default:
        // LegicSerial, None and OtherPcsc have no reader name text.
        return nullptr;
    }
}

const char *KindLogText(ReaderKind kind) {
    switch (kind) {
    case VarnexUsb:
        return "Varnex Series - USB";
    case VarnexSerial:
        return "Varnex Series - Serial";
    case NfcUsb:
        return "NFC - USB";
    case NfcSerial:
        return "NFC - Serial";
    case LegicSerial:
        return "Legic - Serial";
    default:
        // Never null: kinds without a log text give an empty string.
        return "";
    }
}

namespace {

struct KindName {
    ReaderKind kind;
    const char *name;
};
// One table serves both directions of the mapping, so a name and its kind cannot drift apart.
constexpr KindName kKindNames[] = {{VarnexUsb, "varnex-usb"},
                                   {VarnexSerial, "varnex-serial"},
                                   {NfcUsb, "nfc-usb"},
                                   {NfcSerial, "nfc-serial"},
                                   {LegicSerial, "legic-serial"}};

} // namespace

const char *KindOptionName(ReaderKind kind) {
    for (const KindName &k : kKindNames)
        if (k.kind == kind)
            return k.name;
    return nullptr;
}

ReaderKind KindOfOptionName(std::string_view name) {
    for (const KindName &k : kKindNames)
        if (name == k.name)
            return k.kind;
    return None;
}

const char *KindOptionNameList() {
    // Written out rather than built from kKindNames, so a new kind has to be added to both.
    return "varnex-usb, varnex-serial, nfc-usb, nfc-serial, legic-serial";
}

int RadioOf(ReaderKind kind) {
    switch (kind) {
    case VarnexUsb:
        return dlg::IDC_RADIO_VARNEX_USB;
    case VarnexSerial:
        return dlg::IDC_RADIO_VARNEX_SERIAL;
    case NfcUsb:
        return dlg::IDC_RADIO_NFC_USB;
    case NfcSerial:
        return dlg::IDC_RADIO_NFC_SERIAL;
    case LegicSerial:
        return dlg::IDC_RADIO_LEGIC_SERIAL;
    default:
        return dlg::kNoControl;
    }
}
