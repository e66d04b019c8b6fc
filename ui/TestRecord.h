#pragma once

#include "station/TestRunFacts.h"

#include <QJsonObject>

// The structured test records: one JSON object per line, appended to
// "tavisto-records.jsonl" beside LogQVO.txt for every test run, for a
// factory's tools. The fields are listed in the README; a change of their
// meaning raises kTestRecordFormat.

constexpr char kTestRecordFileName[] = "tavisto-records.jsonl";
constexpr int kTestRecordFormat = 1;

// The record of a run from its facts, the station's reader record of the
// kind tested and the step boxes as the run left them.
QJsonObject TestRecordOf(const TestRunFacts &facts);

// Appends the record of the last run, if a run has ended since the last
// "Start Test"; a record that cannot be written is reported in a message box.
void AppendTestRecordOfLastRun();
