/*
 * Builds the structured TestRecordData for one run. Reader fields come from the kind's first
 * record in the station table, and step outcomes from the dialog's boxes and stepColour. The log
 * outcome comes from the run's facts, and the identity is a random id, the host name and the
 * configured station name. NoTestRecordData builds the same shape for a run that never started,
 * with every step "not run".
 */
#include "station/TestRecordData.h"

#include "common/FixedText.h"
#include "common/HexText.h"
#include "panel/Dialog.h"
#include "serial/CSerialport.h"
#include "station/StationConfig.h"
#include "station/StationState.h"
#include "station/TestLog.h"
#include "station/WholeAppend.h"

#include <cstdio>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace {

using namespace dlg;

std::string Trimmed(std::u16string_view text) {
    const std::string narrow = text::Narrow(text);
    // Only spaces are trimmed; text that is all blanks gives an empty string.
    const std::size_t first = narrow.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return narrow.substr(first, narrow.find_last_not_of(' ') - first + 1);
}

// "PSN (hex): 12AB34CD" -> "12AB34CD": the window's text after its last blank.
std::string PsnDigits(std::u16string_view text) {
    const std::string trimmed = Trimmed(text);
    // With no blank left, rfind gives npos, and npos + 1 wraps to 0, keeping the whole text.
    return trimmed.substr(trimmed.rfind(' ') + 1);
}

std::string VersionText(std::uint8_t major, std::uint8_t minor) {
    char text[8];
    // The longest result, "FF.FF", is 5 characters plus the terminator, which fits in 8 bytes.
    std::snprintf(text, sizeof text, "%.2X.%.2X", major, minor);
    return text;
}

std::string HostName() {
    char host[256] = {};
    // One byte is held back and the buffer starts zeroed, so a truncated name still ends in a
    // terminator.
    if (gethostname(host, sizeof host - 1) != 0)
        return {};
    return host;
}

// "COM2: 9600-8-N-1" -> the device COM2 resolves to; empty for "CCID".
std::string DeviceOf(const std::string &port) {
    const std::size_t colon = port.find(':');
    const std::string name = port.substr(0, colon);
    // Text without a colon, such as "CCID", or with an empty name before it, has no device.
    if (colon == std::string::npos || name.empty())
        return {};
    return ResolvePortName(text::Widen(name));
}

void ReaderFields(ReaderKind kind, TestRecordData &data) {
    const ReaderRecord *record = FirstRecordOf(kind);
    // A reader gone before the run has an emptied record.
    if (!record || record->kind == None)
        return;
    data.reader = Trimmed(text::View(record->name));
    data.port = Trimmed(text::View(record->portText));
    data.psnHex = PsnDigits(text::View(record->psnHexText));
    data.psnDec = PsnDigits(text::View(record->psnDecText));
    data.firmwareRead = VersionText(record->fwMajor, record->fwMinor);
    data.device = DeviceOf(data.port);
}

void Steps(const TestRunFacts &facts, TestRecordData &data) {
    const Dialog &d = TheDialog();
    for (int step = 0; step < kTestStepCount; ++step) {
        // The step boxes 1003..1007 follow the order of TestStep.
        const int box = int{IDC_CHK_FW_VERSION} + step;
        const std::uint32_t colour = Station().stepColour[step];
        StepRecordData &entry = data.steps[step];
        entry.name = kTestStepNames[step];
        // Connect Card and Summary always run: the window keeps their
        // three-state boxes in the third state, which counts as ticked.
        entry.ticked = d.Check(box) != BST_UNCHECKED;
        entry.enabled = d.IsEnabled(box);
        // A step whose colour was cleared, or never set, is "not run".
        entry.outcome = colour == ColourPass ? "PASS" : colour == ColourFail ? "FAIL" : "not run";
        entry.durationMs = facts.stepMs[step];
    }
}

std::string ExpectedVersion() {
    if (!IsStepTicked(FwVersion))
        return {};
    const char *digits = Station().expectedVersionDigits;
    // The four digits "0105" give "01.05". The expectation is empty when the FwVersion box is
    // unticked.
    return std::string(digits, 2) + "." + std::string(digits + 2, 2);
}

void LogFields(const TestRunFacts &facts, TestRecordData &data) {
    data.logFile = kTestLogFileName;
    data.logLine = facts.logLine;
    data.logWritten = facts.logWritten;
    // A zero logError with an unwritten log means the append came up short.
    if (!facts.logWritten)
        data.logError = facts.logError != 0 ? AppendFailureReason(facts.logError)
                                            : "the line was not written whole";
}

void Identity(TestRecordData &data) {
    data.id = RandomUuid();
    data.host = HostName();
    data.station = StationName(LoadStationConfig());
}

} // namespace

std::string RandomUuid() {
    unsigned char bytes[16] = {};
    // getrandom from the kernel's pool: a record id must not repeat across
    // the stations of a line.
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    // Sets the version 4 and RFC 4122 variant bits, which makes the text a random UUID.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

TestRecordData TestRecordDataOf(const TestRunFacts &facts) {
    TestRecordData data;
    Identity(data);
    data.start = UtcText(facts.start);
    data.end = UtcText(facts.end);
    const char *kind = KindOptionName(facts.kind);
    data.kind = kind ? kind : "";
    data.readerType = KindLogText(facts.kind);
    ReaderFields(facts.kind, data);
    data.firmwareExpected = ExpectedVersion();
    data.uid = facts.uidHex;
    Steps(facts, data);
    // Any Summary colour other than pass, including none, counts as FAIL, and the status text then
    // becomes the reason.
    data.summary = Station().stepColour[Summary] == ColourPass ? "PASS" : "FAIL";
    if (data.summary == "FAIL")
        data.reason = Trimmed(text::View(Station().statusText));
    data.removed = facts.readerLeft;
    // The page fields are filled only when the run's facts carry a page.
    if (facts.page) {
        data.page9Saved = text::HexText(facts.page->saved);
        data.page9Left = PageLeftName(facts.page->left);
        data.page9FromEarlierTest = facts.page->savedFromEarlierTest;
    }
    LogFields(facts, data);
    return data;
}

TestRecordData NoTestRecordData(ReaderKind kind, std::chrono::system_clock::time_point start,
                                const std::string &why) {
    TestRecordData data;
    Identity(data);
    data.start = UtcText(start);
    data.end = UtcText(std::chrono::system_clock::now());
    const char *name = KindOptionName(kind);
    data.kind = name ? name : "";
    data.readerType = KindLogText(kind);
    TestRunFacts none;
    // Default facts give zero durations, while names, ticks and enabled states still come from the
    // window. Outcomes are then forced to "not run" whatever colours an earlier run left.
    Steps(none, data);
    for (StepRecordData &step : data.steps)
        step.outcome = "not run";
    data.reason = why;
    data.logFile = kTestLogFileName;
    data.logError = "no test was run";
    return data;
}
