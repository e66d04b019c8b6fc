/*
 * Runs the built program end to end against simulated readers: a serial station and an optional
 * PC/SC station that live in this test process and reach the child through its environment. Each
 * test starts the program through RunProcess in private work, runtime and config directories. It
 * then inspects the standard output report, the notes and message boxes on standard error, the
 * text log LogQVO.txt and the JSON-lines record file. The helpers cut report fields, log records
 * and JSON values down to plain strings, so expectations compare text.
 */
#include "common/Deadline.h"
#include "serial/CSerialport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/JsonLines.h"
#include "tests/support/PcscStation.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/SerialStation.h"
#include "tests/support/TempDir.h"
#include "ui/SingleInstance.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pcscsim::ReaderScript;
using testsupport::Hex;
using testsupport::ReadFile;

// Far beyond a scan of a small station and one test; only a hang gets here.
constexpr auto kRunLimit = std::chrono::seconds(120);

using Outcome = testsupport::ChildResult;

// KIT_BUILD_DIR names the build tree. Otherwise the built programs are looked up relative to the
// directory the tests run in.
fs::path BuildDir() {
    const char *dir = std::getenv("KIT_BUILD_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

// Runs `argv` in `workDir` with this process's environment (the stations'
// PCSCLITE_CSOCK_NAME and COM_PORT_DIR) without QT_QPA_PLATFORM, plus
// `extraEnv` and without `unset`; stdin is /dev/null.
Outcome RunProcess(std::vector<std::string> argv, const fs::path &workDir,
                   const std::vector<std::string> &extraEnv, std::vector<std::string> unset = {}) {
    // kRunLimit goes to the child as its limit, and Describe marks an outcome that has hung set.
    unset.push_back("QT_QPA_PLATFORM");
    return testsupport::RunChild({.argv = std::move(argv),
                                  .env = extraEnv,
                                  .unset = std::move(unset),
                                  .workDir = workDir,
                                  .limit = kRunLimit});
}

// Gathers an outcome into one text for failure messages: the status, whether it hung, then both
// streams.
std::string Describe(const Outcome &o) {
    return "status " + std::to_string(o.status) + (o.hung ? " (hung)" : "") + "\nstdout:\n" +
           o.out + "stderr:\n" + o.err;
}

// The report line of `key`, without "key: "; nullopt when there is none.
std::optional<std::string> Field(const std::string &report, const std::string &key) {
    // The leading newline lets a key on the first line match like any other and stops a key
    // matching the tail of a longer one. For example, key "Version" does not match the line "FW
    // Version: PASS". A last line without a newline runs to the end, because find then gives npos.
    const std::string lines = "\n" + report;
    const std::string head = "\n" + key + ": ";
    std::size_t at = lines.find(head);
    if (at == std::string::npos)
        return std::nullopt;
    at += head.size();
    return lines.substr(at, lines.find('\n', at) - at);
}

// The last record of a test log: records start after CR LF.
std::string LastRecord(const std::string &log) {
    // A log with no CR LF at all yields an empty string.
    const std::size_t at = log.rfind("\r\n");
    return at == std::string::npos ? std::string() : log.substr(at + 2);
}

// A record without its date and time.
std::string AfterTime(const std::string &record) {
    // Drops the date and time fields but keeps the tab that follows them, so "d\tt\t x\tPASS"
    // becomes "\t x\tPASS". A record with fewer than two tabs yields an empty string.
    const std::size_t date = record.find('\t');
    const std::size_t time = date == std::string::npos ? date : record.find('\t', date + 1);
    return time == std::string::npos ? std::string() : record.substr(time);
}

// Reads the four bytes from at as one unsigned big-endian number, so 00 00 01 00 gives 256. The
// caller must make sure at + 4 fits in bytes.
std::uint32_t BigEndian32(const std::string &bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

// What a test record must hold besides its times, host and durations.
struct ExpectedRecord {
    std::string kind, readerType, reader, port, psnHex, psnDec, firmwareRead;
    // Kept as JSON values so that null (nothing expected, or no UID) compares differently from any
    // string.
    QJsonValue firmwareExpected, uid;
    // Per step in the window's order: ticked, enabled, outcome.
    struct Step {
        bool ticked, enabled;
        std::string outcome;
    } steps[5];
    std::string summary;
    // Null by default. The serial case in this file sets it to the port's path.
    QJsonValue device = QJsonValue(QJsonValue::Null);
};

// A version 4 UUID in lower case.
bool IsRandomUuid(const std::string &text) {
    // The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the
    // variant), as the UUID standard lays out. Upper-case hex fails.
    static const std::regex uuid(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, uuid);
}

std::string Text(const QJsonValue &value) {
    // A non-string becomes a marker text, so a failed comparison shows the wrong type instead of
    // an empty string.
    return value.isString() ? value.toString().toStdString() : "(not a string)";
}

// A JSON value as its compact text, for readable comparisons.
std::string Json(const QJsonValue &value) {
    // QJsonDocument serializes only arrays and objects, so the value is wrapped in a one-element
    // array and the brackets are cut off again: true becomes [true], then true.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2).toStdString();
}

// An ISO 8601 UTC time with milliseconds, as milliseconds since the epoch;
// -1 when it is not one.
qint64 UtcMs(const QJsonValue &value) {
    const QString text = value.toString();
    // Only a text ending in Z that parses as UTC passes, so a local time or an offset such as
    // +02:00 returns -1.
    const QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!when.isValid() || !text.endsWith('Z') || when.timeSpec() != Qt::UTC)
        return -1;
    return when.toMSecsSinceEpoch();
}

// Every field of `record`: the expected values, times within the run of the
// process (`before`..`after`), a duration for each step with a verdict, and
// `logLine` as the log line written.
void ExpectRecord(const QJsonObject &record, const ExpectedRecord &e, qint64 before, qint64 after,
                  const std::string &logLine) {
    // The key set must match exactly, so a field that is added or lost fails here even when every
    // value check below passes.
    const QStringList keys = record.keys();
    EXPECT_EQ(std::set<QString>(keys.begin(), keys.end()), (std::set<QString>{"id",
                                                                              "station",
                                                                              "format",
                                                                              "start",
                                                                              "end",
                                                                              "host",
                                                                              "program",
                                                                              "version",
                                                                              "kind",
                                                                              "readerType",
                                                                              "reader",
                                                                              "port",
                                                                              "device",
                                                                              "psnHex",
                                                                              "psnDec",
                                                                              "firmwareRead",
                                                                              "firmwareExpected",
                                                                              "uid",
                                                                              "steps",
                                                                              "summary",
                                                                              "reason",
                                                                              "removed",
                                                                              "page9",
                                                                              "log"}));
    EXPECT_TRUE(IsRandomUuid(Text(record["id"]))) << Text(record["id"]);
    EXPECT_EQ(Json(record["format"]), "1");
    const qint64 start = UtcMs(record["start"]), end = UtcMs(record["end"]);
    EXPECT_GE(start, before) << Text(record["start"]);
    EXPECT_LE(start, end) << Text(record["start"]) << " " << Text(record["end"]);
    EXPECT_LE(end, after) << Text(record["end"]);
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when
    // gethostname truncates it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(Text(record["host"]), host);
    // No station.conf: the host's name stands for the station.
    EXPECT_EQ(Text(record["station"]), host);
    EXPECT_EQ(Json(record["device"]), Json(e.device));
    EXPECT_TRUE(record["reason"].isNull()) << "a PASS";
    EXPECT_EQ(Text(record["program"]), "Tavisto");
    EXPECT_EQ(Text(record["version"]), std::getenv("KIT_VERSION"));
    EXPECT_EQ(Text(record["kind"]), e.kind);
    EXPECT_EQ(Text(record["readerType"]), e.readerType);
    EXPECT_EQ(Text(record["reader"]), e.reader);
    EXPECT_EQ(Text(record["port"]), e.port);
    EXPECT_EQ(Text(record["psnHex"]), e.psnHex);
    EXPECT_EQ(Text(record["psnDec"]), e.psnDec);
    EXPECT_EQ(Text(record["firmwareRead"]), e.firmwareRead);
    EXPECT_EQ(Json(record["firmwareExpected"]), Json(e.firmwareExpected));
    EXPECT_EQ(Json(record["uid"]), Json(e.uid));
    EXPECT_EQ(Text(record["summary"]), e.summary);
    EXPECT_EQ(Json(record["removed"]), "false");
    // Every case passes its page step: the page got its own bytes back.
    const QJsonObject page9 = record["page9"].toObject();
    EXPECT_TRUE(std::regex_match(Text(page9["saved"]), std::regex("[0-9A-F]{8}")))
        << Json(record["page9"]);
    EXPECT_EQ(Text(page9["left"]), "saved");
    EXPECT_EQ(Json(page9["fromEarlierTest"]), "false");

    const QJsonArray steps = record["steps"].toArray();
    ASSERT_EQ(steps.size(), 5);
    const char *names[] = {"FW Version", "Connect Card", "Get UID", "Write & Read", "Summary"};
    // Sums the durations of the steps that ran, to check afterwards that they fit between start
    // and end.
    qint64 stepTime = 0;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        const QJsonObject step = steps[i].toObject();
        EXPECT_EQ(step.size(), 5);
        EXPECT_EQ(Text(step["name"]), names[i]);
        EXPECT_EQ(Json(step["ticked"]), Json(e.steps[i].ticked));
        EXPECT_EQ(Json(step["enabled"]), Json(e.steps[i].enabled));
        EXPECT_EQ(Text(step["outcome"]), e.steps[i].outcome);
        // A step that did not run carries a null duration. Every other step carries a number,
        // which QJsonValue stores as a double.
        if (e.steps[i].outcome == "not run") {
            EXPECT_TRUE(step["durationMs"].isNull());
        } else {
            EXPECT_TRUE(step["durationMs"].isDouble());
            // toInteger(-1) turns a fractional or missing value into -1, so only a whole count of
            // zero or more passes.
            EXPECT_GE(step["durationMs"].toInteger(-1), 0);
            stepTime += step["durationMs"].toInteger();
        }
    }
    // The steps follow one another inside the run.
    EXPECT_LE(stepTime, end - start);

    const QJsonObject log = record["log"].toObject();
    // Exactly four members, so besides file, line, written and error nothing else may appear.
    EXPECT_EQ(log.size(), 4);
    EXPECT_EQ(Text(log["file"]), "LogQVO.txt");
    EXPECT_EQ(Text(log["line"]), logLine);
    EXPECT_EQ(Json(log["written"]), "true");
    EXPECT_TRUE(log["error"].isNull());
}

qint64 NowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// A USB reader script with a card present unless card is false.
ReaderScript CcidVarnex(bool card = true) {
    ReaderScript script = pcscsim::VarnexUsbReader("Varnex Series USB Reader");
    script.card.present = card;
    return script;
}

class UnattendedRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Qt wants its runtime directory private.
        chmod(runtime_.Path().c_str(), 0700);
    }

    // The program is started in work_, so its LogQVO.txt and record file land where Log() and
    // Records() read them.
    Outcome Tavisto(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {(BuildDir() / "ui/tavisto").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, work_.Path(), Env());
    }
    // XDG_RUNTIME_DIR holds the single-instance lock, and XDG_CONFIG_HOME is where station.conf is
    // looked up. The records variable points at the record program in the build tree. The beep
    // device is a file in work_, so no sound hardware is needed.
    std::vector<std::string> Env() const {
        return {"XDG_RUNTIME_DIR=" + runtime_.Path().string(),
                "XDG_CONFIG_HOME=" + config_.Path().string(),
                "TAVISTO_RECORDS_PROGRAM=" + (BuildDir() / "records/tavisto-records").string(),
                "TAVISTO_BEEP_DEVICE=file:FILE=" + (work_ / "beep.wav").string() + ",FORMAT=wav"};
    }

    std::string Log() const { return ReadFile(work_ / "LogQVO.txt"); }
    // A parse error fails the test through the EXPECT_TRUE, and the records read so far are still
    // returned.
    std::vector<QJsonObject> Records() const {
        std::vector<QJsonObject> records;
        std::string error;
        EXPECT_TRUE(testsupport::ParseJsonLines(ReadFile(work_ / "tavisto-records.jsonl"), &records,
                                                &error))
            << error;
        return records;
    }
    bool LogExists() const { return fs::exists(work_ / "LogQVO.txt"); }

    // The report must carry the record the run appended, and that record
    // must end as `tail` says (after its date and time).
    void ExpectLogged(const Outcome &o, const std::string &tail) {
        const std::string record = LastRecord(Log());
        // The hex dump shows CR, tabs and trailing spaces that a plain print would hide.
        EXPECT_EQ(Field(o.out, "Log"), record) << Hex(o.out);
        EXPECT_EQ(AfterTime(record), tail) << Hex(record);
    }

    testsupport::TempDir work_{"unattended-work"};
    testsupport::TempDir runtime_{"unattended-runtime"};
    testsupport::TempDir config_{"unattended-config"};
    testsupport::SerialStation serial_;
    // Optional, so each test builds the PC/SC station with its own reader scripts, or none at all.
    std::optional<testsupport::PcscStation> pcsc_;
};

TEST_F(UnattendedRunTest, PassOnAUsbAndASerialReaderPrintsFieldsVerdictsStatusAndLogLine) {
    // An NFC reader on COM2 at 9600 and one USB reader with a card, so the scan finds both kinds
    // the cases name.
    serial_.AddNfc(2, 9600);
    pcsc_.emplace(std::vector<ReaderScript>{CcidVarnex()});
    // PSN Dec is the hex PSN read as one number and zero-padded to ten digits: 0x12AB34CD is
    // 313210061, shown as 0313210061. The version "1.5" shows as v01.05, each part padded to two
    // digits.
    const struct {
        std::vector<std::string> args;
        std::string reportWithoutLog;
        std::string logTail;
    } cases[] = {
        {{"--run", "--kind", "varnex-usb", "--version", "1.5", "--steps", "fw,uid,wr"},
         "Kind: varnex-usb\n"
         "Reader Name: Varnex Series - USB\n"
         "Version: v01.05\n"
         "PSN Hex: PSN (hex): 12AB34CD\n"
         "PSN Dec: PSN (dec): 0313210061\n"
         "Port: CCID\n"
         "FW Version: PASS\n"
         "Connect Card: PASS\n"
         "Get UID: PASS\n"
         "Write & Read: PASS\n"
         "Summary: PASS\n"
         "Status: UID: 04A1B2C3D4E5F6\n",
         "\t 12AB34CD(h) / 0313210061(d)\t01.05\tPASS\tVarnex Series - USB (CCID)"},
        // Without the version step Mj and Mi are not read: 01.02 is what the
        // reader reports, not what was typed.
        {{"--run", "--kind=nfc-serial", "--version=9.9", "--steps=wr"},
         "Kind: nfc-serial\n"
         "Reader Name: NFC - Serial\n"
         "Version: v01.02\n"
         "PSN Hex: PSN (hex): 1A2B3C4D\n"
         "PSN Dec: PSN (dec): 0439041101\n"
         "Port: COM2: 9600-8-N-1\n"
         "FW Version: -\n"
         "Connect Card: PASS\n"
         "Get UID: PASS\n"
         "Write & Read: PASS\n"
         "Summary: PASS\n"
         "Status: UID: 046F1A225B3C80\n",
         "\t 1A2B3C4D(h) / 0439041101(d)\t01.02\tPASS\tNFC - Serial"},
        // The kind the scan selected; an empty list unticks the version step,
        // and the test ticks Get UID again as the window does.
        {{"--run", "--steps", ""},
         "Kind: varnex-usb\n"
         "Reader Name: Varnex Series - USB\n"
         "Version: v01.05\n"
         "PSN Hex: PSN (hex): 12AB34CD\n"
         "PSN Dec: PSN (dec): 0313210061\n"
         "Port: CCID\n"
         "FW Version: -\n"
         "Connect Card: PASS\n"
         "Get UID: PASS\n"
         "Write & Read: -\n"
         "Summary: PASS\n"
         "Status: UID: 04A1B2C3D4E5F6\n",
         "\t 12AB34CD(h) / 0313210061(d)\t01.05\tPASS\tVarnex Series - USB (CCID)"},
    };
    for (const auto &c : cases) {
        // args[1] and args[2] name the case, for example "--kind varnex-usb". For the third case
        // they are "--steps" and an empty string.
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const Outcome o = Tavisto(c.args);
        ASSERT_EQ(o.status, 0) << Describe(o);
        // Compares everything before the last "Log: " line, because ExpectLogged checks that line
        // against the log file itself.
        EXPECT_EQ(o.out.substr(0, o.out.rfind("Log: ")), c.reportWithoutLog) << Hex(o.out);
        EXPECT_TRUE(o.out.ends_with("\n")) << Hex(o.out);
        ExpectLogged(o, c.logTail);
        // A passing run must raise no message box.
        EXPECT_EQ(o.err.find("Message box"), std::string::npos) << o.err;
    }
}

TEST_F(UnattendedRunTest, EachRunAppendsOneJsonRecordWithEveryField) {
    serial_.AddNfc(2, 9600);
    pcsc_.emplace(std::vector<ReaderScript>{CcidVarnex()});
    const QJsonValue null(QJsonValue::Null);
    const struct {
        std::vector<std::string> args;
        ExpectedRecord record;
    } cases[] = {
        {{"--run", "--kind", "varnex-usb", "--version", "1.5", "--steps", "fw,uid,wr"},
         {"varnex-usb",
          "Varnex Series - USB",
          "Varnex Series USB Reader 00 00",
          "CCID",
          "12AB34CD",
          "0313210061",
          "01.05",
          QJsonValue("01.05"),
          QJsonValue("04A1B2C3D4E5F6"),
          {{true, true, "PASS"},
           {true, true, "PASS"},
           {true, true, "PASS"},
           {true, true, "PASS"},
           {true, true, "PASS"}},
          "PASS"}},
        // Without the version step nothing was expected.
        {{"--run", "--kind=nfc-serial", "--version=9.9", "--steps=wr"},
         {"nfc-serial",
          "NFC - Serial",
          "KORVEN DUZ Reader - RS232",
          "COM2: 9600-8-N-1",
          "1A2B3C4D",
          "0439041101",
          "01.02",
          null,
          QJsonValue("046F1A225B3C80"),
          // NFC serial readers give the UID with the card: Get UID always
          // runs, its box disabled in the third state.
          {{false, true, "not run"},
           {true, true, "PASS"},
           {true, false, "PASS"},
           {true, true, "PASS"},
           {true, true, "PASS"}},
          "PASS",
          QJsonValue(QString::fromStdString(serial_.PortPath(2).string()))}},
    };
    // Records pile up in one file across the cases, so the n-th run must leave exactly n records
    // with the newest last.
    std::size_t runs = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[2]);
        // before and after bracket the child's whole run, so the record's start and end must fall
        // between them.
        const qint64 before = NowMs();
        const Outcome o = Tavisto(c.args);
        const qint64 after = NowMs();
        ASSERT_EQ(o.status, 0) << Describe(o);
        const std::vector<QJsonObject> records = Records();
        ASSERT_EQ(records.size(), ++runs);
        ExpectRecord(records.back(), c.record, before, after, LastRecord(Log()));
    }
    // Each run gets an id of its own.
    EXPECT_NE(Records()[0]["id"], Records()[1]["id"]);
}

TEST_F(UnattendedRunTest, VersionAndStepsTheKindDisablesStayAsTheyAreWithANote) {
    // A module on COM1 at the default baud rate. No PC/SC station is built in this test.
    serial_.AddLegic(1);
    const Outcome o =
        Tavisto({"--run", "--kind", "legic-serial", "--version", "01.05", "--steps", "fw,uid,wr"});
    ASSERT_EQ(o.status, 0) << Describe(o);
    // Options the kind cannot use are kept and reported as notes on standard error instead of
    // being refused, and the run still passes.
    for (const char *note : {"tavisto: note: kind legic-serial takes no firmware version",
                             "tavisto: note: kind legic-serial offers no step fw to tick",
                             "tavisto: note: kind legic-serial offers no step uid to tick",
                             "tavisto: note: kind legic-serial offers no step wr to tick"})
        EXPECT_NE(o.err.find(note), std::string::npos) << note << "\n" << o.err;
    EXPECT_EQ(Field(o.out, "FW Version"), "-");
    EXPECT_EQ(Field(o.out, "Write & Read"), "-");
    EXPECT_EQ(Field(o.out, "PSN Hex"), "- NA -");
    EXPECT_EQ(Field(o.out, "Summary"), "PASS");
    // This kind reads no PSN, so the log's PSN column holds the padded "- NA -" placeholders.
    EXPECT_TRUE(AfterTime(LastRecord(Log())).starts_with("\t   - NA -    /   - NA -   \t"))
        << Hex(Log());
}

TEST_F(UnattendedRunTest, FailsOnAnAbsentCardAWriteProtectedCardOrAnotherVersion) {
    pcsc_.emplace(std::vector<ReaderScript>{pcscsim::NfcUsbReader()});
    const struct {
        const char *what;
        bool card, writable;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> verdicts;
    } cases[] = {
        {"absent card",
         false,
         true,
         {"--run", "--version", "01.05"},
         {{"FW Version", "PASS"}, {"Connect Card", "FAIL"}, {"Summary", "FAIL"}}},
        {"write-protected card",
         true,
         false,
         {"--run", "--kind", "nfc-usb", "--version", "01.05", "--steps", "wr"},
         {{"FW Version", "-"}, {"Connect Card", "PASS"}, {"Write & Read", "FAIL"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases reuse reader 0 of one station. Each sets card presence and writability before
        // its run, so neither depends on the order of the cases.
        pcsc_->SetCardPresent(0, c.card);
        pcsc_->Sim().SetWritable(0, c.writable);
        const Outcome o = Tavisto(c.args);
        // Exit status 1 means FAIL.
        ASSERT_EQ(o.status, 1) << Describe(o);
        // In the first case no --kind is given, so the kind shown is the one the scan selected.
        EXPECT_EQ(Field(o.out, "Kind"), "nfc-usb");
        for (const auto &[step, verdict] : c.verdicts)
            EXPECT_EQ(Field(o.out, step), verdict) << step << "\n" << o.out;
        // A failing run is still logged, with FAIL in the verdict column.
        ExpectLogged(o, "\t 12AB34CD(h) / 0313210061(d)\t01.05\tFAIL\tNFC - USB");
        // The record keeps what the Status field showed.
        EXPECT_EQ(Text(Records().back()["reason"]), Field(o.out, "Status")) << o.out;
    }
}

// Without --version there is nothing to compare the reader's version with:
// the kind's ticked FW box is unticked rather than failing against 00.00.
TEST_F(UnattendedRunTest, WithoutAVersionTheVersionStepIsUnticked) {
    pcsc_.emplace(std::vector<ReaderScript>{pcscsim::NfcUsbReader()});
    const Outcome o = Tavisto({"--run", "--kind", "nfc-usb"});
    ASSERT_EQ(o.status, 0) << Describe(o);
    EXPECT_NE(o.err.find("tavisto: note: no --version given: FW Version is unticked\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(Field(o.out, "FW Version"), "-");
    EXPECT_EQ(Field(o.out, "Summary"), "PASS");
    const std::vector<QJsonObject> records = Records();
    ASSERT_EQ(records.size(), 1u);
    // Nothing was expected, and the first step (FW Version) is recorded as unticked.
    EXPECT_TRUE(records[0]["firmwareExpected"].isNull());
    EXPECT_EQ(Json(records[0]["steps"].toArray()[0].toObject()["ticked"]), "false");
}

TEST_F(UnattendedRunTest, MessageBoxesGoToStandardErrorAndTheRunGoesOn) {
    // A CCID reader without a card stops the scan with a message box; nobody
    // answers it here, so its text must reach standard error.
    serial_.AddVarnex(3, 115200);
    pcsc_.emplace(std::vector<ReaderScript>{CcidVarnex(false)});
    const Outcome o = Tavisto({"--run", "--kind", "varnex-serial", "--version", "01.05"});
    ASSERT_EQ(o.status, 0) << Describe(o);
    EXPECT_NE(o.err.find("Message box (information): CCID reader detected without card."),
              std::string::npos)
        << o.err;
    // The unanswered message box does not stop the run: the serial reader on COM3 is still tested
    // and logged. Its PSN 0x00A1B2C3 reads as 10597059 in decimal.
    ExpectLogged(o, "\t 00A1B2C3(h) / 0010597059(d)\t01.05\tPASS\tVarnex Series - Serial");
}

TEST_F(UnattendedRunTest, KindsTheScanDidNotDetectRunNoTest) {
    const struct {
        ReaderScript usb;
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {pcscsim::NfcUsbReader(),
         {"--run", "--kind", "varnex-serial"},
         "tavisto: the reader scan detected no reader of kind varnex-serial\n"},
        // The window after the scan is what tells the operator why.
        {pcscsim::ForeignReader(),
         {"--run", "--screenshot", (work_ / "scan.png").string()},
         "tavisto: the reader scan detected no reader\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        pcsc_.reset();
        pcsc_.emplace(std::vector<ReaderScript>{c.usb});
        const Outcome o = Tavisto(c.args);
        // Status 2 means no test ran. Standard output stays empty and no log file is created.
        EXPECT_EQ(o.status, 2) << Describe(o);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        EXPECT_FALSE(LogExists());
        // The attempt is a record that says why, with no verdict.
        const QJsonObject record = Records().back();
        EXPECT_TRUE(record["summary"].isNull());
        // substr(9) drops the nine-character program prefix, and the reason's newline is added
        // back for the comparison.
        EXPECT_EQ(Text(record["reason"]) + "\n", std::string(c.reason).substr(9));
        EXPECT_TRUE(IsRandomUuid(Text(record["id"])));
    }
    // Two attempts leave two records. The first names the kind that was asked for; the second has
    // none, because no --kind was given.
    EXPECT_EQ(Records().size(), 2u);
    EXPECT_EQ(Text(Records()[0]["kind"]), "varnex-serial");
    EXPECT_TRUE(Records()[1]["kind"].isNull());
    // The screenshot is written even though no test ran, and it starts with the PNG signature.
    EXPECT_TRUE(ReadFile(work_ / "scan.png").starts_with("\x89PNG"));
}

TEST_F(UnattendedRunTest, PortsThatWouldNotOpenAreReportedWhenTheKindIsMissing) {
    // COM2 is a simulated port that opens. COM3 is a plain file in the port directory, not a
    // terminal.
    serial_.AddSilentPort(2);
    testsupport::WriteFile(serial_.PortDir() / "COM3", "no terminal");
    // This process holds COM2 open, so the program finds it busy. Open returning 1 is taken as
    // success.
    CSerialport holder;
    ASSERT_EQ(holder.Open(u"COM2"), 1);
    // The busy message names the holder by its command name and pid, so the test reads its own
    // from /proc/self/comm.
    std::string self = ReadFile("/proc/self/comm");
    self.pop_back(); // its newline
    pcsc_.emplace(std::vector<ReaderScript>{pcscsim::NfcUsbReader()});

    const Outcome o = Tavisto({"--run", "--kind", "nfc-serial"});
    EXPECT_EQ(o.status, 2) << Describe(o);
    // After the missing-kind line, both ports appear in order, each with its path and the reason
    // it would not open.
    EXPECT_NE(o.err.find("tavisto: the reader scan detected no reader of kind nfc-serial\n"
                         "tavisto: could not open COM2 (" +
                         serial_.PortPath(2).string() + "): busy: held by " + self + " (pid " +
                         std::to_string(getpid()) + ")\ntavisto: could not open COM3 (" +
                         serial_.PortPath(3).string() +
                         "): not a tty (no serial port behind it)\n"),
              std::string::npos)
        << o.err;
}

// A user whose port map names COM7, with no COM_PORT_DIR. Every other name
// the sweep tries is mapped to a path that does not exist, so that the test
// never opens the machine's own /dev/ttyS ports (on CI machines one of them
// is the console).
TEST_F(UnattendedRunTest, SerialReaderOnAComNameOfTheUsersPortMap) {
    serial_.AddVarnex(7, 115200);
    pcsc_.emplace(std::vector<ReaderScript>{pcscsim::NfcUsbReader()});
    testsupport::TempDir home("unattended-home");
    // canonical resolves any symbolic links, so the map names the device behind COM7's published
    // path.
    std::string map = "COM7 " + fs::canonical(serial_.PortPath(7)).string() + "\n";
    // COM1 to COM50, except COM7, all map to one path that does not exist.
    for (int n = 1; n <= 50; ++n)
        if (n != 7)
            map += "COM" + std::to_string(n) + " " + (home / "absent").string() + "\n";
    fs::create_directories(home / ".config/reader-kit");
    testsupport::WriteFile(home / ".config/reader-kit/com-ports", map);

    std::vector<std::string> env = Env();
    // XDG_CONFIG_HOME is dropped from the added variables and also unset from the inherited ones.
    // The program then falls back to HOME/.config, where the map was written.
    std::erase_if(env, [](const std::string &e) { return e.starts_with("XDG_CONFIG_HOME="); });
    env.push_back("HOME=" + home.Path().string());
    const Outcome o = RunProcess({(BuildDir() / "ui/tavisto").string(), "--run", "--kind",
                                  "varnex-serial", "--version", "01.05"},
                                 work_.Path(), env, {"COM_PORT_DIR", "XDG_CONFIG_HOME"});
    ASSERT_EQ(o.status, 0) << Describe(o);
    // The Port field shows the COM name from the map, not the device path.
    EXPECT_EQ(Field(o.out, "Port"), "COM7: 115200-8-N-1") << o.out;
    EXPECT_EQ(Field(o.out, "Summary"), "PASS") << o.out;
}

TEST_F(UnattendedRunTest, UnwritableLogIsReportedAndTheVerdictStands) {
    pcsc_.emplace(std::vector<ReaderScript>{pcscsim::NfcUsbReader()});
    // A directory where the log file belongs makes the write fail with EISDIR, and the record
    // keeps that error's text, "Is a directory".
    fs::create_directory(work_ / "LogQVO.txt");
    const Outcome o = Tavisto({"--run", "--version", "01.05"});
    // The lost log does not change the exit status, which still follows the verdict.
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(Field(o.out, "Summary"), "PASS");
    // The Log field is present but empty: Field returns an empty string here, not nullopt.
    EXPECT_EQ(Field(o.out, "Log"), "");
    EXPECT_NE(o.err.find("Message box (error): The test result could not be written"),
              std::string::npos)
        << o.err;
    // The record keeps the line that was lost, and why.
    const std::vector<QJsonObject> records = Records();
    ASSERT_EQ(records.size(), 1u);
    const QJsonObject log = records[0]["log"].toObject();
    EXPECT_EQ(Json(log["written"]), "false");
    EXPECT_EQ(Text(log["error"]), "Is a directory");
    EXPECT_TRUE(Text(log["line"]).ends_with("\t01.05\tPASS\tNFC - USB")) << Text(log["line"]);
}

TEST_F(UnattendedRunTest, UnwritableRecordFileIsReportedAndTheVerdictAndLogStand) {
    pcsc_.emplace(std::vector<ReaderScript>{pcscsim::NfcUsbReader()});
    // Without a card the run fails, so this covers a FAIL that is still logged while its JSON
    // record is lost.
    pcsc_->SetCardPresent(0, false);
    fs::create_directory(work_ / "tavisto-records.jsonl");
    const Outcome o = Tavisto({"--run", "--version", "01.05"});
    EXPECT_EQ(o.status, 1) << Describe(o);
    EXPECT_EQ(Field(o.out, "Summary"), "FAIL");
    ExpectLogged(o, "\t 12AB34CD(h) / 0313210061(d)\t01.05\tFAIL\tNFC - USB");
    EXPECT_NE(o.err.find("Message box (error): The test record could not be written to " +
                         (work_ / "tavisto-records.jsonl").string() + ": Is a directory."),
              std::string::npos)
        << o.err;
}

// Neither a FIFO in the log's place nor a file-size limit may hold or kill
// the station: the run ends with its verdict, the message box and a log
// without half a record.
TEST_F(UnattendedRunTest, LogThatIsAFifoOrOverTheSizeLimitIsReported) {
    pcsc_.emplace(std::vector<ReaderScript>{pcscsim::NfcUsbReader()});
    const std::vector<std::string> run = {"--run", "--version", "01.05"};
    // Opening a FIFO for writing blocks until some process opens it for reading, and none ever
    // does here.
    ASSERT_EQ(mkfifo((work_ / "LogQVO.txt").c_str(), 0600), 0);
    const Outcome fifo = Tavisto(run);
    EXPECT_EQ(fifo.status, 0) << Describe(fifo);
    EXPECT_EQ(Field(fifo.out, "Summary"), "PASS");
    EXPECT_NE(fifo.err.find("LogQVO.txt: it is not a regular file. The result of this run is "
                            "not logged."),
              std::string::npos)
        << fifo.err;
    const std::vector<QJsonObject> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Text(records[0]["log"].toObject()["error"]), "not a regular file");

    fs::remove(work_ / "LogQVO.txt");
    // --fsize=120 limits any file the child writes to 120 bytes. Writing past that limit raises
    // SIGXFSZ unless the process ignores it, and the write then fails with EFBIG, "File too
    // large".
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--fsize=120", "--",
                                     (BuildDir() / "ui/tavisto").string()};
    argv.insert(argv.end(), run.begin(), run.end());
    const Outcome limited = RunProcess(argv, work_.Path(), Env());
    EXPECT_EQ(limited.status, 0) << Describe(limited);
    EXPECT_EQ(Field(limited.out, "Summary"), "PASS");
    EXPECT_NE(limited.err.find("File too large. The result of this run is not logged."),
              std::string::npos)
        << limited.err;
    EXPECT_EQ(Log(), "") << "the header and the record are taken back";
}

TEST_F(UnattendedRunTest, WrongArgumentsGiveTheReasonAndTheUsage) {
    const struct {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--run", "--kind", "usb"}, "tavisto: unknown reader kind 'usb'"},
        {{"--run", "--version", "1-5"}, "tavisto: firmware version '1-5' is not MJ.MI"},
        {{"--steps", "fw"}, "tavisto: unknown argument '--steps'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        const Outcome o = Tavisto(c.args);
        EXPECT_EQ(o.status, 2) << Describe(o);
        EXPECT_EQ(o.out, "");
        // rfind(reason, 0) == 0 means the reason opens standard error, and the usage text must
        // follow it.
        EXPECT_EQ(o.err.rfind(c.reason, 0), 0u) << o.err;
        EXPECT_NE(o.err.find("\nUsage: tavisto\n"), std::string::npos) << o.err;
    }
    // None of the wrong calls created a log.
    EXPECT_FALSE(LogExists());
}

TEST_F(UnattendedRunTest, HelpAndVersion) {
    const Outcome help = Tavisto({"--help"});
    EXPECT_EQ(help.status, 0) << Describe(help);
    EXPECT_EQ(help.out.rfind("Usage: tavisto\n", 0), 0u) << help.out;
    // Each string must appear in the help text, so the options, the exit-status list and the sweep
    // variable stay documented.
    for (const char *documented :
         {"--kind K", "--version MJ.MI", "--steps LIST", "--screenshot", "Write & Read",
          "Exit status: 0 PASS, 1 FAIL, 2", "TAVISTO_SWEEP=sequential"})
        EXPECT_NE(help.out.find(documented), std::string::npos) << documented;
    // --help writes to standard output only.
    EXPECT_EQ(help.err, "");

    const Outcome version = Tavisto({"--version"});
    EXPECT_EQ(version.status, 0) << Describe(version);
    EXPECT_EQ(version.out, "Tavisto 1.9.4.0\n");
    EXPECT_EQ(version.err, "");
}

TEST_F(UnattendedRunTest, SecondInstanceRunsNoTestAndTouchesNoReader) {
    serial_.AddNfc(1, 9600);
    // The lock a running Tavisto holds, in the runtime directory the run uses.
    const char *previous = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
    const SingleInstance first(kTavistoInstanceName);
    if (saved)
        setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    // Asserted only after the variable is restored, so a failure never leaves it changed.
    ASSERT_TRUE(first.Acquired());
    const Outcome o = Tavisto({"--run", "--kind", "nfc-serial"});
    EXPECT_EQ(o.status, 2) << Describe(o);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("Message box (error): Already an instance of Tavisto is running!\n"),
              std::string::npos)
        << o.err;
    // The serial reader received no command, so the refusal came before any scan.
    EXPECT_TRUE(serial_.Reader(1).Commands().empty());
    EXPECT_FALSE(LogExists());
}

TEST_F(UnattendedRunTest, ScreenshotIsAPngOfTheWholeWindow) {
    pcsc_.emplace(std::vector<ReaderScript>{pcscsim::NfcUsbReader()});
    const fs::path shot = work_ / "run.png";
    const Outcome o = Tavisto({"--run", "--version", "01.05", "--screenshot", shot.string()});
    ASSERT_EQ(o.status, 0) << Describe(o);
    const std::string png = ReadFile(shot);
    // Enough bytes for the signature, the IHDR chunk's length and type, and the width and height
    // that follow at offsets 16 and 20.
    ASSERT_GE(png.size(), 24u);
    // Per the PNG standard, IHDR comes first. The explicit length 16 keeps the zero bytes inside
    // the expected string.
    EXPECT_EQ(png.substr(0, 16), std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16)) << Hex(png);
    // The dialog's client area, as the window test measures it.
    EXPECT_EQ(BigEndian32(png, 16), 371u);
    EXPECT_EQ(BigEndian32(png, 20), 427u);
}

TEST_F(UnattendedRunTest, ScreenshotThatCannotBeWrittenCostsNoTest) {
    serial_.AddNfc(1, 9600);
    // The directory does not exist, so the screenshot cannot be saved. The reader received no
    // command, so the problem is found before testing starts.
    const Outcome o = Tavisto({"--run", "--screenshot", (work_ / "no/such/dir/x.png").string()});
    EXPECT_EQ(o.status, 2) << Describe(o);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("for the screenshot"), std::string::npos) << o.err;
    EXPECT_TRUE(serial_.Reader(1).Commands().empty());
    EXPECT_FALSE(LogExists());
}

// Waits (inotify, at most a minute) until `name` appears in `dir` by a rename.
bool WaitForFile(const fs::path &dir, const std::string &name) {
    const int fd = inotify_init1(IN_CLOEXEC);
    // Only renames into dir are watched, so the wrapper's mv of shipped.tmp is the one event that
    // counts and a half-written file is never seen.
    inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO);
    // Checked after the watch is in place, so a rename between the watch and this check is not
    // missed.
    bool there = fs::exists(dir / name);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!there) {
        const int left = MillisecondsLeft(deadline);
        pollfd p{fd, POLLIN, 0};
        // When no time is left, or poll times out or fails, the loop gives up and there stays
        // false.
        if (left == 0 || poll(&p, 1, left) <= 0)
            break;
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // One read may hold several events of varying length. Each is the fixed header plus len
        // name bytes, so at advances by both.
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // len 0 means the event carries no name, and events for other names are skipped.
            there = there || (event->len > 0 && name == event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(fd);
    return there;
}

// The station names itself in station.conf and ships each record in the
// background to the database named there: the operator never waits for it,
// a database that is down changes no verdict, and the backlog follows once
// it is back. tavisto-records runs through a wrapper that says when it ended.
TEST_F(UnattendedRunTest, RecordsReachTheStationsDatabaseInTheBackground) {
    testsupport::PostgresServer server;
    // Skips instead of failing where PostgreSQL is absent. In that case the server above has only
    // recorded the error.
    if (testsupport::PostgresServer::BinDir().empty())
        GTEST_SKIP() << "PostgreSQL is not installed";
    ASSERT_TRUE(server.Running()) << server.Error();
    const std::string conninfo = server.NewDatabase("station");
    fs::create_directories(config_ / "reader-kit");
    // station.conf lies under the XDG_CONFIG_HOME from Env(). It names the station and carries the
    // connection string NewDatabase returned.
    testsupport::WriteFile(config_ / "reader-kit/station.conf",
                           "# the bench by the window\nname = bench-7\ndatabase = " + conninfo +
                               "\n");
    const fs::path wrapper = work_ / "records-wrapper";
    // The wrapper runs the real record program with the same arguments, writes its exit status to
    // shipped.tmp and renames that to shipped. WaitForFile therefore sees the file only once it is
    // complete.
    testsupport::WriteFile(wrapper,
                           "#!/bin/sh\n\"" + (BuildDir() / "records/tavisto-records").string() +
                               "\" \"$@\"\necho $? > \"" + (work_ / "shipped.tmp").string() +
                               "\"\nmv \"" + (work_ / "shipped.tmp").string() + "\" \"" +
                               (work_ / "shipped").string() + "\"\n");
    chmod(wrapper.c_str(), 0755);
    std::vector<std::string> env = Env();
    // The entry from Env() is replaced, not joined by a second one, so the child sees only the
    // wrapper.
    std::erase_if(env,
                  [](const std::string &e) { return e.starts_with("TAVISTO_RECORDS_PROGRAM="); });
    env.push_back("TAVISTO_RECORDS_PROGRAM=" + wrapper.string());
    const auto run = [&] {
        // Removing the previous shipped file makes each wait cover this run's ship only.
        fs::remove(work_ / "shipped");
        const Outcome o =
            RunProcess({(BuildDir() / "ui/tavisto").string(), "--run", "--kind", "nfc-serial"},
                       work_.Path(), env);
        EXPECT_EQ(o.status, 0) << Describe(o);
        EXPECT_TRUE(WaitForFile(work_.Path(), "shipped"));
        return ReadFile(work_ / "shipped");
    };
    const auto check = [&] {
        return RunProcess({(BuildDir() / "ui/tavisto").string(), "--check"}, work_.Path(), env).out;
    };
    serial_.AddNfc(1, 9600);

    // The ship succeeded (status 0), and the one record is in the table under the station name
    // from station.conf.
    EXPECT_EQ(run(), "0\n");
    const std::vector<QJsonObject> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Text(records[0]["station"]), "bench-7");
    EXPECT_EQ(server.Psql("station", "SELECT id, station FROM test_record"),
              Text(records[0]["id"]) + "|bench-7\n");
    EXPECT_NE(check().find("ok   records: station bench-7 (station.conf); records reach the "
                           "database, 0 waiting\n"),
              std::string::npos);

    // With the server down, the run itself still passes, but the ship fails, and --check reports
    // that records do not reach the database.
    ASSERT_TRUE(server.Stop());
    EXPECT_EQ(run(), "1\n") << "the ship failed, the test did not";
    EXPECT_NE(check().find("warn records: station bench-7 (station.conf); the records do not "
                           "reach the database: "),
              std::string::npos);
    // After the restart --check sees one record waiting. The next run ships it along with its own,
    // so the table holds all three runs' records with three distinct ids.
    ASSERT_TRUE(server.Start()) << server.Error();
    EXPECT_NE(check().find("records reach the database, 1 waiting"), std::string::npos);
    EXPECT_EQ(run(), "0\n");
    EXPECT_EQ(server.Psql("station", "SELECT count(*), count(DISTINCT id) FROM test_record"),
              "3|3\n");
}

// The simulated station brings its own readers: no fixture here.
TEST(UnattendedRunInStation, DefaultStationPassesWithTheKindTheScanSelects) {
    // The station simulator brings its own readers and starts the program given after "--".
    const fs::path stationSim = BuildDir() / "sim/station/station-sim";
    if (!fs::exists(stationSim))
        GTEST_SKIP() << "no station-sim in this build";
    testsupport::TempDir work("unattended-station");
    testsupport::TempDir runtime("unattended-station-runtime");
    // Made private, as the fixture's SetUp does for its runtime directory.
    chmod(runtime.Path().c_str(), 0700);
    const Outcome o = RunProcess(
        {stationSim.string(), "--", (BuildDir() / "ui/tavisto").string(), "--run", "--version",
         "01.05", "--steps", "fw,uid,wr"},
        work.Path(),
        {"XDG_RUNTIME_DIR=" + runtime.Path().string(),
         "TAVISTO_BEEP_DEVICE=file:FILE=" + (work / "beep.wav").string() + ",FORMAT=wav"});
    ASSERT_EQ(o.status, 0) << Describe(o);
    // No --kind is given, so the kind is the one the scan selected among the simulator's readers.
    EXPECT_EQ(Field(o.out, "Kind"), "varnex-usb") << o.out;
    EXPECT_EQ(Field(o.out, "Write & Read"), "PASS") << o.out;
    const std::string record = LastRecord(ReadFile(work / "LogQVO.txt"));
    EXPECT_EQ(Field(o.out, "Log"), record);
    EXPECT_EQ(AfterTime(record),
              "\t 12AB34CD(h) / 0313210061(d)\t01.05\tPASS\tVarnex Series - USB (CCID)");
}

} // namespace
