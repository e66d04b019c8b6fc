/*
 * Runs one Start Test on the window thread. StartTest locks the run's controls, clears the step
 * results, opens the run facts and stamps the log record's start, then hands the selected kind to
 * the PC/SC path or the serial path. Each path looks for its reader again, runs the kind's
 * procedure and copies the reader record into the log record. StartTest then sets the run's
 * closing Status line, beeps the verdict, appends the log line and closes the run facts. Station()
 * and the run facts are shared by every step, and RestoreReadyState ends each run that had a kind.
 */
#include "station/TestRun.h"

#include "common/FixedText.h"
#include "panel/Beep.h"
#include "panel/Dialog.h"
#include "station/KindSelection.h"
#include "station/PcscDiscovery.h"
#include "station/PcscTest.h"
#include "station/SerialDrivers.h"
#include "station/SerialSweep.h"
#include "station/SerialTests.h"
#include "station/TestLog.h"
#include "station/TestRunFacts.h"
#include "station/UidLine.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

using namespace dlg;

// Written to both PSN columns of a Legic reader's log line in place of a PSN.
constexpr char kLegicPsnField[] = "   - NA -   ";
// The most UTF-8 bytes of the hex and of the decimal PSN text that PsnLogField reads before taking
// the last word.
constexpr std::size_t kPsnHexBytes = 21;
constexpr std::size_t kPsnDecBytes = 23;

// The radio buttons in the order that decides which kind is selected.
constexpr ReaderKind kSelectionOrder[] = {VarnexUsb, NfcUsb, VarnexSerial, NfcSerial, LegicSerial};
// Disabled for the length of a run; RestoreReadyState enables them again, the radios only for
// kinds the scan found.
constexpr int kRunLockedControls[] = {IDC_START_TEST,       IDC_READER_SCAN,
                                      IDC_RADIO_VARNEX_USB, IDC_RADIO_VARNEX_SERIAL,
                                      IDC_RADIO_NFC_USB,    IDC_RADIO_NFC_SERIAL};

// The first checked radio in kSelectionOrder wins; None when no radio is checked, which StartTest
// takes as nothing to test.
ReaderKind SelectedKind() {
    for (ReaderKind kind : kSelectionOrder)
        if (TheDialog().Check(RadioOf(kind)) == BST_CHECKED)
            return kind;
    return None;
}

// Keeps at most the box's first two characters and pads them with leading zeros: "7" becomes "07",
// "123" becomes "12", "" becomes "00"; the box then shows the result.
std::string PadVersionBox(int id) {
    std::string digits = text::Narrow(TheDialog().Text(id)).substr(0, 2);
    digits.insert(0, 2 - digits.size(), '0');
    TheDialog().SetText(id, text::Widen(digits));
    return digits;
}

// The PSN texts become log fields ending in "(h)" or "(d)"; the firmware numbers are copied as
// they are.
void TakeRecordFields(const ReaderRecord &record, TestResultRecord &result) {
    text::CopyNarrow(
        PsnLogField(record.psnHexText, std::size(record.psnHexText), kPsnHexBytes, "(h)"),
        result.psnHex);
    text::CopyNarrow(
        PsnLogField(record.psnDecText, std::size(record.psnDecText), kPsnDecBytes, "(d)"),
        result.psnDec);
    result.fwMajor = record.fwMajor;
    result.fwMinor = record.fwMinor;
}

// The reader line mode brought, among those of its kind: false when it is
// not listed any more (another reader of the kind does not stand in for it).
bool FindLineReader(ReaderKind kind) {
    StationState &s = Station();
    const std::string &name = LinePcscReader();
    // No line reader was brought: there is nothing to find, and firstIndex of the kind stays as
    // the scan left it.
    if (name.empty())
        return true;
    for (std::uint32_t i = 0; i < s.pcscReaderCount; ++i)
        if (s.pcscReaders[i].kind == kind &&
            text::Narrow(text::View(s.pcscReaders[i].name)) == name) {
            // The test below runs on firstIndex of the kind, so it is pointed at the line reader's
            // slot rather than at the first reader of the kind.
            s.firstIndex[kind] = i;
            return true;
        }
    return false;
}

// A USB reader is looked for afresh; when it is gone its record is emptied
// and the run is a FAIL before the procedure starts.
void RunPcscKind(ReaderKind kind, TestResultRecord &result) {
    StationState &s = Station();
    // The list is made afresh before FindLineReader, which searches it.
    const bool listed = DiscoverPcscReaders();
    const bool lineReaderThere = FindLineReader(kind);
    ReaderRecord &record = *FirstRecordOf(kind);
    // The kind is selected only when the line reader, if any, is still listed, some reader is
    // listed and kindFound for the kind is still set.
    if (lineReaderThere && s.pcscReaderCount != 0 && s.kindFound[kind]) {
        SelectReaderKind(kind);
    } else {
        // Start Test is offered only for a kind the scan found.
        if (listed)
            NoteReaderLeft();
        ClearRecord(record);
        s.stepColour[Summary] = ColourFail;
    }
    // The procedure runs in both branches; after the else branch it starts with an empty record
    // and the Summary already marked FAIL.
    TestPcscReader(s.firstIndex[kind], kind);
    TakeRecordFields(record, result);
    // Only for a Varnex USB reader whose record has sharedMode set does the port text go into the
    // log's detail field.
    if (kind == VarnexUsb && record.sharedMode != 0)
        text::WideToUtf8(record.portText, result.detail);
}

// A serial reader is identified again on the port and baud rate its driver
// remembers, which may be another port than the one its slot was found on.
bool IdentifyAgain(ReaderKind kind, std::uint32_t slot) {
    // The Legic identify call takes the slot last, the other two take it first; each counts as
    // identified when it returns non-zero.
    switch (kind) {
    case VarnexSerial:
        return IdentifyVarnexSerial(slot, VarnexSerialDriver().portName,
                                    VarnexSerialDriver().baudRate) != 0;
    case NfcSerial:
        return IdentifyNfcSerial(slot, NfcSerialDriver().portName, NfcSerialDriver().baudRate) != 0;
    default:
        return IdentifyLegicSerial(LegicSerialDriver().portName, LegicSerialDriver().baudRate,
                                   slot) != 0;
    }
}

// Only called with a serial kind, so default stands for LegicSerial.
CSerialport &DriverPort(ReaderKind kind) {
    switch (kind) {
    case VarnexSerial:
        return VarnexSerialDriver().port;
    case NfcSerial:
        return NfcSerialDriver().port;
    default:
        return LegicSerialDriver().port;
    }
}

void RunSerialKind(ReaderKind kind, TestResultRecord &result) {
    StationState &s = Station();
    // Clears the port's device-left flag before the run so DeviceLeft afterwards tells of this run
    // only.
    DriverPort(kind).ForgetDeviceLeft();
    if (IdentifyAgain(kind, s.firstIndex[kind])) {
        SelectReaderKind(kind);
    } else {
        s.stepColour[Summary] = ColourFail;
        // The procedure may end at the port without a word for the status
        // field; the previous run's UID line must not stand for this run.
        text::CopyWide(kind == VarnexSerial ? kUidErrorLine : u" Test FAIL", s.statusText);
    }
    switch (kind) {
    case VarnexSerial:
        TestVarnexSerialReader();
        break;
    case NfcSerial:
        TestNfcSerialReader();
        break;
    default:
        TestLegicSerialReader();
        break;
    }
    // A device that left during the procedure makes the run's facts say the reader left, which
    // SayWhatTheRunLeft turns into the Status line.
    if (DriverPort(kind).DeviceLeft())
        NoteReaderLeft();
    const ReaderRecord &record = *FirstRecordOf(kind);
    // A Legic reader has no PSN: both PSN columns get kLegicPsnField and the detail field takes
    // the driver's info text.
    if (kind == LegicSerial) {
        text::CopyNarrow(kLegicPsnField, result.psnHex);
        text::CopyNarrow(kLegicPsnField, result.psnDec);
        result.fwMajor = record.fwMajor;
        result.fwMinor = record.fwMinor;
        text::CopyNarrow(text::View(LegicSerialDriver().infoText), result.detail);
    } else {
        TakeRecordFields(record, result);
    }
}

// A PASS keeps its status text. On a FAIL, the reader having left comes before a page 9 not left
// saved, and either replaces the step's line; page is only set when the page step got past
// Untouched.
void SayWhatTheRunLeft() {
    const TestRunFacts &facts = LastTestRun();
    if (Station().stepColour[Summary] == ColourPass)
        return;
    if (facts.readerLeft)
        text::CopyWide(kReaderLeftLine, Station().statusText);
    else if (facts.page && facts.page->left != PageLeft::Saved)
        text::CopyWide(kPageNotRestoredLine, Station().statusText);
}

// Kinds the scan did not find keep their radios disabled. When no Legic reader was found, the
// version boxes are enabled and given the focus; otherwise they are left as they are.
void RestoreReadyState() {
    Dialog &d = TheDialog();
    const StationState &s = Station();
    for (ReaderKind kind : {VarnexUsb, VarnexSerial, NfcUsb, NfcSerial})
        if (s.kindFound[kind])
            d.Enable(RadioOf(kind), true);
    if (s.kindFound[LegicSerial]) {
        d.Enable(IDC_RADIO_LEGIC_SERIAL, true);
    } else {
        d.Enable(IDC_MJ, true);
        d.Enable(IDC_MI, true);
        d.SetFocus(IDC_MJ);
    }
    d.Enable(IDC_START_TEST, true);
    d.Enable(IDC_READER_SCAN, true);
    d.SetWaitCursor(false);
}

} // namespace

std::string PsnLogField(const char16_t *psnText, std::size_t psnTextCap, std::size_t maxBytes,
                        const char *mark) {
    // Room for maxBytes bytes and a terminator; the string is then cut to the length WideToUtf8
    // returns.
    std::string narrow(maxBytes + 1, '\0');
    narrow.resize(text::WideToUtf8(psnText, psnTextCap, narrow.data(), narrow.size()));
    // From the last blank on, the blank kept: "PSN 0A1B" with "(h)" gives " 0A1B(h)"; a text
    // without a blank gives just "(h)".
    const std::size_t blank = narrow.rfind(' ');
    return (blank == std::string::npos ? std::string() : narrow.substr(blank)) + mark;
}

std::u16string TestLogFailureText(int error) {
    std::error_code ec;
    // The operator gets the absolute path when it can be formed, else the bare file name.
    std::filesystem::path path = std::filesystem::absolute(kTestLogFileName, ec);
    if (ec)
        path = kTestLogFileName;
    // kTestLogNotRegularFile has its own words, another non-zero value is an errno for strerror,
    // and 0 means the append failed without setting errno.
    const std::string why = error == kTestLogNotRegularFile ? "it is not a regular file"
                            : error != 0                    ? std::strerror(error)
                                                            : "the line was not written whole";
    return text::Widen("The test result could not be written to the test log " + path.string() +
                       ": " + why + ". The result of this run is not logged.");
}

// Writes four characters, Mj's two then Mi's: Mj "1" and Mi "" give "0100".
void NormaliseExpectedVersion() {
    const std::string mj = PadVersionBox(IDC_MJ);
    const std::string mi = PadVersionBox(IDC_MI);
    char *digits = Station().expectedVersionDigits;
    digits[0] = mj[0];
    digits[1] = mj[1];
    digits[2] = mi[0];
    digits[3] = mi[1];
}

void StartTest() {
    Dialog &d = TheDialog();
    StationState &s = Station();
    d.SetWaitCursor(true);
    // The expected version is only taken from the boxes when the firmware step is ticked.
    if (d.Check(IDC_CHK_FW_VERSION) == BST_CHECKED)
        NormaliseExpectedVersion();
    for (int id : kRunLockedControls)
        d.Enable(id, false);
    ClearStepResults();
    // Step verdicts are timed from here, so the facts are opened before the procedure runs.
    BeginTestRunFacts();
    TestResultRecord result{};
    StampRunStart(result);

    const ReaderKind kind = SelectedKind();
    switch (kind) {
    case VarnexUsb:
    case NfcUsb:
        RunPcscKind(kind, result);
        break;
    case VarnexSerial:
    case NfcSerial:
    case LegicSerial:
        RunSerialKind(kind, result);
        break;
    default:
        // The window enables Start Test only while a kind is selected; with
        // none there is nothing to test and nothing to log.
        RestoreReadyState();
        return;
    }
    text::CopyNarrow(KindLogText(kind), result.readerType);

    // Must come before the Status field is copied to the window so the operator sees the run's
    // closing line.
    SayWhatTheRunLeft();
    d.SetText(IDC_STATUS, text::View(s.statusText));
    // The run's verdict is the Summary step's colour as the procedure left it.
    const bool pass = s.stepColour[Summary] == ColourPass;
    text::CopyNarrow(pass ? "PASS" : "FAIL", result.result);
    Beep(pass ? BeepPattern::Pass : BeepPattern::Fail);

    const std::string line = FormatTestLogLine(result);
    // Zeroed so a failure that sets no errno reads as 0, which TestLogFailureText words as a line
    // not written whole.
    errno = 0;
    const bool logged = AppendTestLog(line);
    const int logError = logged ? 0 : errno;
    // The facts keep the line without a leading CR LF: "\r\nX..." is kept as "X...".
    EndTestRunFacts(kind, std::string_view(line).substr(line.starts_with("\r\n") ? 2 : 0), logged,
                    logError);
    // The facts are closed before the message box, so the time the box stays open is not counted
    // in the run's end.
    if (!logged)
        d.MessageBox(TestLogFailureText(logError), MessageIcon::Error);
    RestoreReadyState();
}
