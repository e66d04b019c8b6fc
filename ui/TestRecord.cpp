#include "ui/TestRecord.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "station/StationState.h"
#include "station/TestLog.h"
#include "station/WholeAppend.h"
#include "ui/UnattendedRun.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>

#include <cstdio>
#include <filesystem>

namespace {

using namespace dlg;

QString Utc(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QJsonValue TextOrNull(const std::string &text) {
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(text));
}

std::string Trimmed(std::u16string_view text) {
    const std::string narrow = text::Narrow(text);
    const std::size_t first = narrow.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return narrow.substr(first, narrow.find_last_not_of(' ') - first + 1);
}

// "PSN (hex): 12AB34CD" -> "12AB34CD": the window's text after its last blank.
std::string PsnDigits(std::u16string_view text) {
    const std::string trimmed = Trimmed(text);
    return trimmed.substr(trimmed.rfind(' ') + 1);
}

std::string VersionText(std::uint8_t major, std::uint8_t minor) {
    char text[8];
    std::snprintf(text, sizeof text, "%.2X.%.2X", major, minor);
    return text;
}

QJsonObject ReaderFields(ReaderKind kind) {
    QJsonObject fields;
    const ReaderRecord *record = FirstRecordOf(kind);
    // A reader gone before the run has an emptied record.
    const bool known = record && record->kind != None;
    fields["reader"] = TextOrNull(known ? Trimmed(text::View(record->name)) : "");
    fields["port"] = TextOrNull(known ? Trimmed(text::View(record->portText)) : "");
    fields["psnHex"] = TextOrNull(known ? PsnDigits(text::View(record->psnHexText)) : "");
    fields["psnDec"] = TextOrNull(known ? PsnDigits(text::View(record->psnDecText)) : "");
    fields["firmwareRead"] = TextOrNull(known ? VersionText(record->fwMajor, record->fwMinor) : "");
    return fields;
}

QJsonArray Steps(const TestRunFacts &facts) {
    const Dialog &d = TheDialog();
    QJsonArray steps;
    for (int step = 0; step < kTestStepCount; ++step) {
        // The step boxes 1003..1007 follow the order of TestStep.
        const int box = int{IDC_CHK_FW_VERSION} + step;
        const std::uint32_t colour = Station().stepColour[step];
        QJsonObject entry;
        entry["name"] = kTestStepNames[step];
        // Connect Card and Summary always run: the window keeps their
        // three-state boxes in the third state, which counts as ticked.
        entry["ticked"] = d.Check(box) != BST_UNCHECKED;
        entry["enabled"] = d.IsEnabled(box);
        entry["outcome"] = colour == ColourPass   ? "PASS"
                           : colour == ColourFail ? "FAIL"
                                                  : "not run";
        entry["durationMs"] = facts.stepMs[step] < 0 ? QJsonValue(QJsonValue::Null)
                                                     : QJsonValue(qint64{facts.stepMs[step]});
        steps.append(entry);
    }
    return steps;
}

std::string ExpectedVersion() {
    if (!IsStepTicked(FwVersion))
        return {};
    const char *digits = Station().expectedVersionDigits;
    return std::string(digits, 2) + "." + std::string(digits + 2, 2);
}

QJsonObject LogFields(const TestRunFacts &facts) {
    QJsonObject log;
    log["file"] = kTestLogFileName;
    log["line"] = QString::fromStdString(facts.logLine);
    log["written"] = facts.logWritten;
    log["error"] =
        facts.logWritten
            ? QJsonValue(QJsonValue::Null)
            : QJsonValue(facts.logError != 0
                             ? QString::fromStdString(AppendFailureReason(facts.logError))
                             : QStringLiteral("the line was not written whole"));
    return log;
}

std::u16string RecordFailureText(const std::string &why) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(kTestRecordFileName, ec);
    if (ec)
        path = kTestRecordFileName;
    return text::Widen("The test record could not be written to " + path.string() + ": " + why +
                       ". The record of this run is lost; LogQVO.txt is written apart from it.");
}

} // namespace

QJsonObject TestRecordOf(const TestRunFacts &facts) {
    QJsonObject record = ReaderFields(facts.kind);
    record["format"] = kTestRecordFormat;
    record["start"] = Utc(facts.start);
    record["end"] = Utc(facts.end);
    record["host"] = QSysInfo::machineHostName();
    record["program"] = "Tavisto";
    record["version"] = TAVISTO_VERSION_TEXT;
    record["kind"] = KindOptionName(facts.kind);
    record["readerType"] = KindLogText(facts.kind);
    record["firmwareExpected"] = TextOrNull(ExpectedVersion());
    record["uid"] = TextOrNull(facts.uidHex);
    record["steps"] = Steps(facts);
    record["summary"] = Station().stepColour[Summary] == ColourPass ? "PASS" : "FAIL";
    record["log"] = LogFields(facts);
    return record;
}

void AppendTestRecordOfLastRun() {
    const TestRunFacts &facts = LastTestRun();
    if (!facts.ran)
        return;
    const QByteArray line =
        QJsonDocument(TestRecordOf(facts)).toJson(QJsonDocument::Compact) + '\n';
    std::string why;
    if (!AppendWhole(kTestRecordFileName, std::string_view(line.constData(), line.size()), &why))
        TheDialog().MessageBox(RecordFailureText(why), MessageIcon::Error);
}
