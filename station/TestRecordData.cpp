#include "station/TestRecordData.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "station/StationState.h"
#include "station/TestLog.h"
#include "station/WholeAppend.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

using namespace dlg;

std::string Trimmed(std::u16string_view text) {
    const std::string narrow = text::Narrow(text);
    const std::size_t first = narrow.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return narrow.substr(first, narrow.find_last_not_of(' ') - first + 1);
}

// "PSN (hex): 12AB34CD" -> "12AB34CD": the window's text after its last blank.
std::string PsnDigits(std::u16string_view text) {
    const std::string trimmed = Trimmed(text);
    return trimmed.substr(trimmed.rfind(' ') + 1);
}

std::string VersionText(std::uint8_t major, std::uint8_t minor) {
    char text[8];
    std::snprintf(text, sizeof text, "%.2X.%.2X", major, minor);
    return text;
}

std::string HostName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return {};
    return host;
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
        entry.outcome = colour == ColourPass ? "PASS" : colour == ColourFail ? "FAIL" : "not run";
        entry.durationMs = facts.stepMs[step];
    }
}

std::string ExpectedVersion() {
    if (!IsStepTicked(FwVersion))
        return {};
    const char *digits = Station().expectedVersionDigits;
    return std::string(digits, 2) + "." + std::string(digits + 2, 2);
}

void LogFields(const TestRunFacts &facts, TestRecordData &data) {
    data.logFile = kTestLogFileName;
    data.logLine = facts.logLine;
    data.logWritten = facts.logWritten;
    if (!facts.logWritten)
        data.logError = facts.logError != 0 ? AppendFailureReason(facts.logError)
                                            : "the line was not written whole";
}

} // namespace

std::string UtcText(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96]; // room for any int the format may meet
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

TestRecordData TestRecordDataOf(const TestRunFacts &facts) {
    TestRecordData data;
    data.start = UtcText(facts.start);
    data.end = UtcText(facts.end);
    data.host = HostName();
    const char *kind = KindOptionName(facts.kind);
    data.kind = kind ? kind : "";
    data.readerType = KindLogText(facts.kind);
    ReaderFields(facts.kind, data);
    data.firmwareExpected = ExpectedVersion();
    data.uid = facts.uidHex;
    Steps(facts, data);
    data.summary = Station().stepColour[Summary] == ColourPass ? "PASS" : "FAIL";
    LogFields(facts, data);
    return data;
}
