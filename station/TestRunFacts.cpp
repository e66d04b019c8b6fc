#include "station/TestRunFacts.h"

namespace {

TestRunFacts gFacts;
// Steps are timed on the monotonic clock: the wall clock of a station may be
// set while a test runs.
std::chrono::steady_clock::time_point gLastMark;

} // namespace

const TestRunFacts &LastTestRun() {
    return gFacts;
}

void BeginTestRunFacts() {
    gFacts = TestRunFacts{};
    gFacts.start = std::chrono::system_clock::now();
    gLastMark = std::chrono::steady_clock::now();
}

void NoteStepVerdict(TestStep step) {
    const auto now = std::chrono::steady_clock::now();
    gFacts.stepMs[step] =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - gLastMark).count();
    gLastMark = now;
}

void NoteUid(std::string_view hexDigits) {
    gFacts.uidHex = hexDigits;
}

void EndTestRunFacts(ReaderKind kind, std::string_view logLine, bool logWritten, int logError) {
    gFacts.ran = true;
    gFacts.kind = kind;
    gFacts.end = std::chrono::system_clock::now();
    gFacts.logLine = logLine;
    gFacts.logWritten = logWritten;
    gFacts.logError = logError;
}
