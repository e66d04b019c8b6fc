#pragma once

#include "station/TestRecordData.h"

#include <QJsonObject>

// The test record's plain data as the JSON object of one line.
QJsonObject TestRecordJson(const TestRecordData &data);

// Appends the record of the last run, if a run has ended since the last
// "Start Test"; a record that cannot be written is reported in a message box.
// A record written is shipped in the background when the station has a
// database.
void AppendTestRecordOfLastRun();

// Appends the record of a run that tested nothing (tavisto --run): the kind
// asked for (None: any), when the run started, and why.
void AppendNoTestRecord(ReaderKind kind, std::chrono::system_clock::time_point start,
                        const std::string &why);
