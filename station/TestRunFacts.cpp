/*
 * Keeps the facts of the last Start Test in one file-level object: BeginTestRunFacts empties it
 * and starts the step clock, the Note calls fill it while the procedure runs, EndTestRunFacts
 * closes it, and LastTestRun reads it.
 */
#include "station/TestRunFacts.h"

#include <cstdio>
#include <ctime>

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
    // Each step gets the time since the previous verdict or the start: verdicts at 120 ms and 450
    // ms give 120 and 330; a second verdict for a step overwrites its first.
    gFacts.stepMs[step] =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - gLastMark).count();
    gLastMark = now;
}

void NoteUid(std::string_view hexDigits) {
    gFacts.uidHex = hexDigits;
}

void NotePageOutcome(const PageTestOutcome &outcome) {
    // An Untouched outcome leaves page empty or keeps an earlier outcome.
    if (outcome.left != PageLeft::Untouched)
        gFacts.page = outcome;
}

void NoteReaderLeft() {
    gFacts.readerLeft = true;
}

void EndTestRunFacts(ReaderKind kind, std::string_view logLine, bool logWritten, int logError) {
    gFacts.ran = true;
    gFacts.kind = kind;
    gFacts.end = std::chrono::system_clock::now();
    gFacts.logLine = logLine;
    gFacts.logWritten = logWritten;
    gFacts.logError = logError;
}

std::string UtcText(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Whole seconds go to gmtime_r; the remainder is printed as milliseconds.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96]; // room for any int the format may meet
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}
