#pragma once

#include "station/TestRunFacts.h"

#include <cstdint>
#include <string>

// The structured test record of a run as plain data: what the window layer
// writes as one JSON object per line to "tavisto-records.jsonl" beside
// LogQVO.txt, for a factory's tools. The fields are listed in the README; a
// change of their meaning raises kTestRecordFormat. An empty text is written
// as null.

constexpr char kTestRecordFileName[] = "tavisto-records.jsonl";
constexpr int kTestRecordFormat = 1;

struct StepRecordData {
    const char *name = "";
    bool ticked = false;
    bool enabled = false;
    const char *outcome = "not run"; // "PASS", "FAIL" or "not run"
    std::int64_t durationMs = -1;    // -1: no verdict in this run
};

struct TestRecordData {
    std::string start, end; // UTC, ISO 8601 with milliseconds: 2026-03-04T05:06:07.089Z
    std::string host;
    std::string kind; // the kind's command-line name
    std::string readerType;
    std::string reader, port, psnHex, psnDec, firmwareRead;
    std::string firmwareExpected; // empty when the version step was not ticked
    std::string uid;
    StepRecordData steps[kTestStepCount];
    std::string summary; // "PASS" or "FAIL"
    std::string logFile, logLine;
    bool logWritten = false;
    std::string logError; // empty when the line was written
};

// The record of a run from its facts, the station's reader record of the
// kind tested, the step boxes as the run left them and the host's name.
TestRecordData TestRecordDataOf(const TestRunFacts &facts);

// "2026-03-04T05:06:07.089Z".
std::string UtcText(std::chrono::system_clock::time_point when);
