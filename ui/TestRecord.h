#pragma once

#include "station/TestRecordData.h"

#include <QJsonObject>

// The test record's plain data as the JSON object of one line.
QJsonObject TestRecordJson(const TestRecordData &data);

// Appends the record of the last run, if a run has ended since the last
// "Start Test"; a record that cannot be written is reported in a message box.
void AppendTestRecordOfLastRun();
