/*
 * Turns a TestRecordData into one compact JSON line and appends it whole to the test record file.
 * TestRecordJson builds the object field by field, with helpers for the steps, the page-9 block
 * and the log block. AppendRecord serialises and appends the line. It then either hands the file
 * to background shipping or reports the failure in a message box. A record is appended only for a
 * run that has ended or for a run that tested nothing.
 */
#include "ui/TestRecord.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "station/RecordShipping.h"
#include "station/WholeAppend.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <filesystem>

namespace {

// Empty text becomes JSON null, so readers of the record never see an empty string in these
// fields.
QJsonValue TextOrNull(const std::string &text) {
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(text));
}

QJsonArray Steps(const TestRecordData &data) {
    QJsonArray steps;
    for (const StepRecordData &step : data.steps) {
        QJsonObject entry;
        entry["name"] = step.name;
        entry["ticked"] = step.ticked;
        entry["enabled"] = step.enabled;
        entry["outcome"] = step.outcome;
        // A negative duration marks a step without one and is written as null.
        entry["durationMs"] = step.durationMs < 0 ? QJsonValue(QJsonValue::Null)
                                                  : QJsonValue(qint64{step.durationMs});
        steps.append(entry);
    }
    return steps;
}

QJsonValue Page9(const TestRecordData &data) {
    // With no saved page 9 the whole block is null, whatever its other fields hold.
    if (data.page9Saved.empty())
        return QJsonValue(QJsonValue::Null);
    QJsonObject page;
    page["saved"] = QString::fromStdString(data.page9Saved);
    page["left"] = QString::fromStdString(data.page9Left);
    page["fromEarlierTest"] = data.page9FromEarlierTest;
    return page;
}

QJsonObject LogFields(const TestRecordData &data) {
    QJsonObject log;
    log["file"] = QString::fromStdString(data.logFile);
    log["line"] = QString::fromStdString(data.logLine);
    log["written"] = data.logWritten;
    // The error is null whenever the log was written, so an error text never appears beside
    // written true.
    log["error"] = TextOrNull(data.logWritten ? std::string() : data.logError);
    return log;
}

std::u16string RecordFailureText(const std::string &why) {
    std::error_code ec;
    // The message names the absolute path. If that cannot be formed, the bare file name is shown.
    std::filesystem::path path = std::filesystem::absolute(kTestRecordFileName, ec);
    if (ec)
        path = kTestRecordFileName;
    return text::Widen("The test record could not be written to " + path.string() + ": " + why +
                       ". The record of this run is lost; LogQVO.txt is written apart from it.");
}

} // namespace

QJsonObject TestRecordJson(const TestRecordData &data) {
    QJsonObject record;
    record["id"] = QString::fromStdString(data.id);
    record["station"] = QString::fromStdString(data.station);
    record["format"] = kTestRecordFormat;
    record["start"] = QString::fromStdString(data.start);
    record["end"] = QString::fromStdString(data.end);
    record["host"] = QString::fromStdString(data.host);
    record["program"] = "Tavisto";
    record["version"] = TAVISTO_VERSION_TEXT;
    record["kind"] = TextOrNull(data.kind);
    record["readerType"] = TextOrNull(data.readerType);
    record["reader"] = TextOrNull(data.reader);
    record["port"] = TextOrNull(data.port);
    record["device"] = TextOrNull(data.device);
    record["psnHex"] = TextOrNull(data.psnHex);
    record["psnDec"] = TextOrNull(data.psnDec);
    record["firmwareRead"] = TextOrNull(data.firmwareRead);
    record["firmwareExpected"] = TextOrNull(data.firmwareExpected);
    record["uid"] = TextOrNull(data.uid);
    record["steps"] = Steps(data);
    record["summary"] = TextOrNull(data.summary);
    record["reason"] = TextOrNull(data.reason);
    record["removed"] = data.removed;
    record["page9"] = Page9(data);
    record["log"] = LogFields(data);
    return record;
}

namespace {

void AppendRecord(const TestRecordData &data) {
    // Compact output plus a newline keeps each record on exactly one line of the file.
    const QByteArray line =
        QJsonDocument(TestRecordJson(data)).toJson(QJsonDocument::Compact) + '\n';
    std::string why;
    if (!AppendWhole(kTestRecordFileName, std::string_view(line.constData(), line.size()), &why)) {
        // On failure the record is not shipped, and the message box reports its loss.
        dlg::TheDialog().MessageBox(RecordFailureText(why), dlg::MessageIcon::Error);
        return;
    }
    ShipRecordsInBackground(kTestRecordFileName);
}

} // namespace

void AppendTestRecordOfLastRun() {
    // facts.ran is false when no run has ended since the last Start Test, and then nothing is
    // appended.
    const TestRunFacts &facts = LastTestRun();
    if (facts.ran)
        AppendRecord(TestRecordDataOf(facts));
}

void AppendNoTestRecord(ReaderKind kind, std::chrono::system_clock::time_point start,
                        const std::string &why) {
    AppendRecord(NoTestRecordData(kind, start, why));
}
