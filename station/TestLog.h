#pragma once

#include "station/StationState.h"
#include "station/WholeAppend.h"

#include <ctime>
#include <string>
#include <string_view>

// The test log: one tab-separated record per run, appended to "LogQVO.txt"
// in the working directory. A line break goes before each record, so the
// file never ends with one.

constexpr char kTestLogFileName[] = "LogQVO.txt";
constexpr std::string_view kTestLogHeader =
    "(This log contains the fields \"Date\", \"Time\", \"PSN\", \"FW Version\", \"Result\", "
    "\"Reader Type\")\r\n";
static_assert(kTestLogHeader.size() == 93);

// Date ("Dec 06, 2026") and time ("15:44:42") of `when` in the POSIX locale,
// whatever locale the process runs in.
void FormatRunDateTime(const std::tm &when, TestResultRecord &record);
// The same for the local time now.
void StampRunStart(TestResultRecord &record);

// "\r\n" date TAB time TAB psnHex " /" psnDec TAB "MM.mm" TAB result TAB
// readerType, then " (detail)" when the record has one.
std::string FormatTestLogLine(const TestResultRecord &record);

// Appends `line` as it stands, putting the header first into a new or empty
// file. Other stations may append to the same file at once: the file is
// locked for the whole append. False when the file cannot be opened or
// created, is not a regular file, or the line was not written whole; then
// nothing of the line is left in the file, and errno holds the reason: a
// system error or kTestLogNotRegularFile.
bool AppendTestLog(std::string_view line);

// Not a system error: the log's name belongs to a FIFO, a device or the like.
constexpr int kTestLogNotRegularFile = kAppendNotRegularFile;
