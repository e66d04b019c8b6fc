#pragma once

#include "station/PageTest.h"
#include "station/StationState.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What one "Start Test" leaves beyond the window and LogQVO.txt, as plain
// data for the structured test records that the window layer writes: when
// the run started and ended, when each step got its verdict, the UID as read
// (whole, where the status field may cut it), and the log line.
struct TestRunFacts {
    bool ran = false; // false until a run with a selected kind has ended
    ReaderKind kind = None;
    std::chrono::system_clock::time_point start, end;
    // From the previous verdict (the first: from the start) to this step's
    // verdict; -1 for a step without a verdict in this run.
    std::int64_t stepMs[kTestStepCount] = {-1, -1, -1, -1, -1};
    std::string uidHex;  // empty when no UID was read in this run
    std::string logLine; // the LogQVO.txt record, without the CR LF before it
    bool logWritten = false;
    int logError = 0; // errno of a log line that could not be written, 0 if unknown
    // The page 9 step's outcome when it got as far as reading the page.
    std::optional<PageTestOutcome> page;
    // The reader went away while it was tested (or between its scan and its
    // test): the failed steps say nothing about the reader itself.
    bool readerLeft = false;
};

const TestRunFacts &LastTestRun();

// Empties the facts and starts the step clock.
void BeginTestRunFacts();
// SetStepResult calls this for every verdict.
void NoteStepVerdict(TestStep step);
void NoteUid(std::string_view hexDigits);
void NotePageOutcome(const PageTestOutcome &outcome);
void NoteReaderLeft();
// "2026-03-04T05:06:07.089Z".
std::string UtcText(std::chrono::system_clock::time_point when);

// Ends the run: its kind, the log line and whether it was written.
void EndTestRunFacts(ReaderKind kind, std::string_view logLine, bool logWritten, int logError);
