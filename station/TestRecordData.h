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
    std::string id;         // a random UUID, RFC 9562 text in lower case
    std::string start, end; // UTC, ISO 8601 with milliseconds: 2026-03-04T05:06:07.089Z
    std::string host;
    std::string station; // the configured name, else the host name
    std::string kind;    // the kind's command-line name
    std::string readerType;
    std::string reader, port, psnHex, psnDec, firmwareRead;
    std::string device;           // the device path behind a COM name; empty for PC/SC
    std::string firmwareExpected; // empty when the version step was not ticked
    std::string uid;
    StepRecordData steps[kTestStepCount];
    std::string summary; // "PASS" or "FAIL"; empty when nothing was tested
    // Why the run failed (the Status field's text) or why nothing was
    // tested; empty for a PASS.
    std::string reason;
    // The reader went away during its test (or before its test found it).
    bool removed = false;
    // Page 9: what it held before the test (8 hex digits; empty when the
    // step read nothing, and then nothing was written), what it holds after
    // as far as the station knows ("saved", "pattern" or "unknown"), and
    // whether the saved bytes came from an earlier test of the card that
    // could not restore them.
    std::string page9Saved, page9Left;
    bool page9FromEarlierTest = false;
    std::string logFile, logLine;
    bool logWritten = false;
    std::string logError; // empty when the line was written
};

// The record of a run from its facts, the station's reader record of the
// kind tested, the step boxes as the run left them and the host's name.
TestRecordData TestRecordDataOf(const TestRunFacts &facts);

// The record of a run that tested nothing: when and why, the kind asked for
// (None: any), the step boxes as they are.
TestRecordData NoTestRecordData(ReaderKind kind, std::chrono::system_clock::time_point start,
                                const std::string &why);

// A random (version 4) UUID in lower case.
std::string RandomUuid();
