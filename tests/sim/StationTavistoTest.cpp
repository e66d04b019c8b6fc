/*
 * Runs the tavisto program end to end, usually inside station-sim, a simulated test station, and
 * checks what it prints, its exit status, the LogQVO.txt and tavisto-records.jsonl files it writes
 * in its working directory, and station-sim's record of card contents. The StationTavisto fixture
 * owns two temporary directories: tmp, which is passed to each run and must be empty afterwards,
 * and files, which holds station files, private runtime directories, the working directory and the
 * beep output. InStation builds a station-sim command whose shell changes into the working
 * directory and runs a script with $T naming tavisto, and ExpectNothingLeft then checks that
 * station-sim ended, no process was left and tmp is empty. Across the tests, status 0 means a
 * pass, 1 a failed test or check, 2 no reader to test, and 3 a wait that timed out.
 */
#include "tests/sim/StationProcess.h"
#include "tests/support/JsonLines.h"
#include "tests/support/PcscStation.h"
#include "tests/support/SilentSocket.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <iterator>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace stationtest;
using testsupport::TempDir;

namespace {

// The fields of a record line of LogQVO.txt after date and time.
std::vector<std::string> RecordFields(const std::string &line) {
    // Splits on tabs and drops the first two fields, so "d\tt\tPSN\tVER" gives {"PSN", "VER"};
    // getline yields no empty field after a trailing tab, and a line with fewer than two fields
    // comes back unsplit-but-undropped.
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    // Guarded so that a line of zero or one field is returned as is, instead of erasing past the
    // end.
    if (fields.size() >= 2)
        fields.erase(fields.begin(), fields.begin() + 2);
    return fields;
}

// The last record of a test log: records start after CR LF, and the file
// never ends with one.
std::string LastRecord(const std::string &log) {
    // For "header\r\n\r\nrec1\r\nrec2" this finds the last CR LF and returns "rec2"; a log with no
    // CR LF at all, including an empty one, gives "".
    const std::size_t at = log.rfind("\r\n");
    return at == std::string::npos ? "" : log.substr(at + 2);
}

// Each test gets fresh tmp and files directories, which are removed when the fixture is destroyed.
class StationTavisto : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(files / "work");
        // Qt wants the runtime directory private to the user.
        std::filesystem::create_directories(files / "runtime");
        // Replaces the permissions with owner-only (0700), as the default perm_options is replace.
        std::filesystem::permissions(files / "runtime", std::filesystem::perms::owner_all);
    }

    // `script` runs in the station with "$T" naming tavisto, in a working
    // directory of its own (where LogQVO.txt goes), offscreen, with its own
    // lock directory and a beep that goes to a file.
    // With `record`, station-sim's record goes there.
    StationRun InStation(const std::string &stationText, const std::string &script,
                         const std::filesystem::path &record = {}) {
        // Without station text, station-sim runs its default station; the test of every kind
        // relies on that.
        std::vector<std::string> args;
        if (!stationText.empty()) {
            testsupport::WriteFile(files / "t.station", stationText);
            args = {"--station", (files / "t.station").string()};
        }
        if (!record.empty())
            args.insert(args.end(), {"--record", record.string()});
        // Removed before every run so that Log() shows only this run's records and an empty or
        // absent result means this run wrote none.
        std::filesystem::remove(files / "work/LogQVO.txt");
        // In the shell, $0 is the working directory and $1 the tavisto binary; the script is
        // appended after "T=...&&", so it runs only if the cd succeeded.
        args.insert(args.end(), {"--", "sh", "-c", "cd \"$0\" && T=\"$1\" && " + script,
                                 (files / "work").string(), BuildProgram("ui/tavisto").string()});
        return RunStationSim(
            args, tmp.Path(),
            {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (files / "runtime").string(),
             "TAVISTO_BEEP_DEVICE=file:FILE=" + (files / "beep.wav").string() + ",FORMAT=wav"},
            "", 0, kRunLimit);
    }

    // Five runs on the default station each wait out the sweep's probes;
    // a run still going after this has hung.
    static constexpr std::chrono::seconds kRunLimit{400};

    // Reads LogQVO.txt from the working directory shared by every InStation run.
    std::string Log() { return testsupport::ReadFile(files / "work/LogQVO.txt"); }

    // Used after each station run, so a hang, a stray process or a file left in tmp fails the test
    // that caused it.
    void ExpectNothingLeft(const StationRun &run) {
        EXPECT_FALSE(run.hung) << "station-sim did not end\nstderr: " << run.err;
        EXPECT_TRUE(LeftoverProcesses().empty());
        EXPECT_TRUE(Entries(tmp.Path()).empty());
    }

    TempDir tmp{"station-tavisto-tmp"};
    TempDir files{"station-tavisto"};
};

// One station, one run per kind after another, as an operator would test
// the readers of the default station.
TEST_F(StationTavisto, EveryKindOfTheDefaultStationPasses) {
    // One case per reader kind of the default station, with the PSN field and the reader type its
    // record must show; legic-serial has no write step and logs its PSN as not available.
    const struct {
        std::string kind;
        std::string steps;
        std::string psn;
        std::string readerType;
    } cases[] = {
        {"varnex-usb", "fw,uid,wr", " 12AB34CD(h) / 0313210061(d)", "Varnex Series - USB"},
        {"nfc-usb", "fw,uid,wr", " 5E6F7A8B(h) / 1584364171(d)", "NFC - USB"},
        {"varnex-serial", "fw,uid,wr", " 00A1B2C3(h) / 0010597059(d)", "Varnex Series - Serial"},
        {"nfc-serial", "fw,uid,wr", " 1A2B3C4D(h) / 0439041101(d)", "NFC - Serial"},
        {"legic-serial", "fw,uid", "   - NA -    /   - NA -   ", "Legic - Serial"},
    };
    // Runs joined with ";" so a failing kind does not stop the rest, and each is followed by its
    // status on stdout.
    std::string script;
    for (const auto &c : cases)
        script += "\"$T\" --run --kind " + c.kind + " --version 01.05 --steps " + c.steps +
                  "; echo \"status $?\"; ";
    // With a record directory, station-sim writes cards.txt there, which the loop below reads.
    const StationRun run = InStation("", script, files / "record");
    EXPECT_EQ(run.status, 0) << run.err;

    // Each card with a page to write, from the simulator's side: the test's
    // pattern went onto page 9, then the page's own bytes back, and that is
    // what the card holds now.
    const std::string cards = testsupport::ReadFile(files / "record/cards.txt");
    // The four readers that run the write step; the legic reader is left out because its steps
    // stop at uid.
    for (const char *where : {"pcsc-0", "pcsc-1", "COM3", "COM4"}) {
        SCOPED_TRACE(where);
        // The words after "<where> start|write|end" of each of its lines.
        std::map<std::string, std::vector<std::vector<std::string>>> lines;
        std::istringstream in(cards);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string who, what;
            // The first word names the reader and the second the event; the rest of the line stays
            // in words for the iterators below.
            words >> who >> what;
            if (who == where)
                lines[what].emplace_back(std::istream_iterator<std::string>(words),
                                         std::istream_iterator<std::string>());
        }
        // Exactly one start and one end line per reader, so a reader tested twice or never fails
        // here.
        ASSERT_EQ(lines["start"].size(), 1u) << cards;
        ASSERT_EQ(lines["end"].size(), 1u) << cards;
        // The card's end state equals its start state: the page written by the test was restored.
        EXPECT_EQ(lines["end"][0], lines["start"][0]);
        // The UID, then the pages from 0.
        ASSERT_EQ(lines["start"][0].size(), 17u) << cards;
        // Index 1 + 9 = 10, because index 0 holds the UID; this is page 9 as the card held it
        // before the test.
        const std::string page9 = lines["start"][0][1 + 9];
        // Two writes to page 9, in this order: the test pattern, then the original bytes read back
        // from page9.
        EXPECT_EQ(lines["write"],
                  (std::vector<std::vector<std::string>>{{"9", "31323334"}, {"9", page9}}))
            << cards;
    }

    const std::string log = Log();
    std::vector<std::string> records;
    // Records begin after the first blank line (CR LF CR LF); for "H\r\n\r\nR1\r\nR2" the first
    // pass takes "R1" from 5, the next find from 7 reaches "R2" at 9, and the search from 11 ends
    // the loop.
    for (std::size_t at = log.find("\r\n\r\n"); at != std::string::npos;
         at = log.find("\r\n", at + 2)) {
        // Skips the CR LF run to the record's first character; the file not ending in CR LF keeps
        // this from running off the end.
        const std::size_t start = log.find_first_not_of("\r\n", at);
        // When no further CR LF follows, the length wraps to a huge value and substr takes the
        // rest of the log.
        records.push_back(log.substr(start, log.find("\r\n", start) - start));
        // Restarting from the record's start lets the next find land on the CR LF that ends it.
        at = start;
    }
    // One record per run, in the same order as cases, so records[i] belongs to cases[i].
    ASSERT_EQ(records.size(), std::size(cases)) << log;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.kind);
        const std::vector<std::string> fields = RecordFields(records[i]);
        ASSERT_GE(fields.size(), 4u) << records[i];
        // The PSN field is padded and shows hex then decimal, e.g. " 12AB34CD(h) / 0313210061(d)".
        EXPECT_EQ(fields[0], c.psn);
        EXPECT_EQ(fields[1], "01.05");
        EXPECT_EQ(fields[2], "PASS");
        // rfind with position 0 returns 0 only when fields[3] starts with the reader type, so
        // anything after it is allowed.
        EXPECT_EQ(fields[3].rfind(c.readerType, 0), 0u) << fields[3];
        // Each run prints the line it appended, then the shell its status.
        EXPECT_NE(run.out.find("Log: " + records[i] + "\nstatus 0\n"), std::string::npos)
            << run.out;
    }
    ExpectNothingLeft(run);
}

// Stations of one reader each, so the scan has few ports to sweep.
TEST_F(StationTavisto, CardAbsentOrWriteProtectedFails) {
    // Output lines that name the failed step: a missing card fails connecting, a write-protected
    // card fails write and read.
    const std::string absent = "Connect Card: FAIL\n";
    const std::string protectedCard = "Write & Read: FAIL\n";
    const struct {
        std::string station;
        std::string kind;
        std::string failedStep;
        std::string readerType;
    } cases[] = {
        {"[nfc-usb]\ncard = absent\n", "nfc-usb", absent, "NFC - USB"},
        {"[nfc-usb]\nwritable = no\n", "nfc-usb", protectedCard, "NFC - USB"},
        {"[varnex-usb]\nwritable = no\n", "varnex-usb", protectedCard, "Varnex Series - USB"},
        {"[varnex-serial]\ncom = 3\ncard = absent\n", "varnex-serial", absent,
         "Varnex Series - Serial"},
        {"[varnex-serial]\ncom = 3\nwritable = no\n", "varnex-serial", protectedCard,
         "Varnex Series - Serial"},
        {"[nfc-serial]\ncom = 4\nwritable = no\n", "nfc-serial", protectedCard, "NFC - Serial"},
        {"[legic-serial]\ncom = 1\ncard = absent\n", "legic-serial", absent, "Legic - Serial"},
    };
    // A separate one-reader station per case, each in its own station-sim run.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.station);
        // The legic reader runs no write step, as in the default-station test.
        const std::string steps = c.kind == "legic-serial" ? "fw,uid" : "fw,uid,wr";
        // exec replaces the shell with tavisto, so the run's status is tavisto's own.
        const StationRun run = InStation(c.station, "exec \"$T\" --run --kind " + c.kind +
                                                        " --version 01.05 --steps " + steps);
        // 1 is a test that ran and failed, as opposed to 2 for no reader at all.
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(c.failedStep), std::string::npos) << run.out;
        // LastRecord reads the record this run appended; the log was removed before the run.
        const std::string record = LastRecord(Log());
        const std::vector<std::string> fields = RecordFields(record);
        ASSERT_GE(fields.size(), 4u) << Log();
        EXPECT_EQ(fields[2], "FAIL");
        // The failed record still names the reader type, so a failing reader is identified before
        // its test fails.
        EXPECT_EQ(fields[3].rfind(c.readerType, 0), 0u) << fields[3];
        EXPECT_NE(run.out.find("Log: " + record + "\n"), std::string::npos) << run.out;
        // Checked inside the loop so each case must clean up before the next starts.
        ExpectNothingLeft(run);
    }
}

// Two stations test at once in one working directory, each with its own
// reader (told apart by the PSN) and lock directory: every record of both
// arrives whole in tavisto-records.jsonl, each with its line of LogQVO.txt.
TEST_F(StationTavisto, TwoStationsSharingAWorkingDirectoryAppendWholeRecords) {
    // Five runs per station, ten in all, to give the two stations chances to append at the same
    // moment.
    constexpr int kRunsEach = 5;
    // Each station has one nfc-usb reader whose PSN (00000001 or 00000002) tells its records
    // apart, and a private runtime directory of its own.
    for (const std::string station : {"1", "2"}) {
        testsupport::WriteFile(files / ("s" + station + ".station"),
                               "[nfc-usb]\npsn = 0000000" + station + "\n");
        std::filesystem::create_directories(files / ("runtime" + station));
        std::filesystem::permissions(files / ("runtime" + station),
                                     std::filesystem::perms::owner_all);
    }
    // Builds " 1 2 3 4 5" as the list of the inner shell's for loop.
    std::string runs;
    for (int i = 1; i <= kRunsEach; ++i) {
        runs += ' ';
        runs += std::to_string(i);
    }
    // $1 the files, $2 station-sim, $3 tavisto.
    const std::string script =
        "for s in 1 2; do XDG_RUNTIME_DIR=\"$1/runtime$s\" "
        "TAVISTO_BEEP_DEVICE=\"file:FILE=$1/beep$s.wav,FORMAT=wav\" "
        "\"$2\" --station \"$1/s$s.station\" -- sh -c 'cd \"$0\" && for i in" +
        runs +
        "; do \"$1\" --run --kind nfc-usb --version 01.05 --steps fw,uid,wr > /dev/null; "
        "echo \"status $?\"; done' \"$1/work\" \"$3\" & done; wait";
    // The outer shell gets "sh" as $0, then the files directory, station-sim and tavisto as $1 to
    // $3.
    const testsupport::ChildResult run = testsupport::RunChild(
        {.argv = {"/bin/sh", "-c", script, "sh", files.Path().string(),
                  BuildProgram("sim/station/station-sim").string(),
                  BuildProgram("ui/tavisto").string()},
         .env = {"TMPDIR=" + tmp.Path().string(), "QT_QPA_PLATFORM=offscreen"},
         .limit = kRunLimit});
    // A hang leaves the outputs incomplete, so the checks below would mislead; this stops the test
    // first.
    ASSERT_FALSE(run.hung) << run.err;
    std::string allPassed;
    for (int i = 0; i < 2 * kRunsEach; ++i)
        allPassed += "status 0\n";
    // Exactly ten "status 0" lines, since tavisto's own output went to /dev/null.
    EXPECT_EQ(run.out, allPassed) << run.err;

    std::vector<QJsonObject> records;
    std::string error;
    // A record torn or interleaved by the other station would fail to parse here.
    ASSERT_TRUE(testsupport::ParseJsonLines(
        testsupport::ReadFile(files / "work/tavisto-records.jsonl"), &records, &error))
        << error;
    // Ten records: none lost and none doubled.
    ASSERT_EQ(records.size(), 2u * kRunsEach);
    const std::string log = Log();
    std::map<std::string, int> runsPerPsn;
    for (const QJsonObject &record : records) {
        // Counts runs per station by the record's hex PSN; the expected map below needs five of
        // each.
        ++runsPerPsn[record["psnHex"].toString().toStdString()];
        EXPECT_EQ(record["summary"].toString(), "PASS");
        const std::string line = record["log"].toObject()["line"].toString().toStdString();
        // Each record's log line must appear whole in LogQVO.txt after a CR LF, i.e. at the start
        // of a record.
        EXPECT_NE(log.find("\r\n" + line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(runsPerPsn,
              (std::map<std::string, int>{{"00000001", kRunsEach}, {"00000002", kRunsEach}}));
    EXPECT_TRUE(LeftoverProcesses().empty());
    EXPECT_TRUE(Entries(tmp.Path()).empty());
}

// The NFC USB reader behind the real CCID driver: identified through the CCID
// escape and tested through T=1 when the driver allows the escape; when it
// forbids it, no reader of the kind and a hint with the fix.
TEST_F(StationTavisto, NfcUsbReaderBehindLibccid) {
    // Needs the real CCID driver; without it the test is skipped rather than failed.
    if (!testsupport::HasCcidDriver())
        GTEST_SKIP() << testsupport::kNoCcidDriver;
    const std::string run = "exec \"$T\" --run --kind nfc-usb --version 01.05 --steps fw,uid,wr";
    // The same reader runs three times, varying only the escape setting or the card.
    const std::string reader = "[nfc-usb]\ndriver = ccid\npsn = 5E6F7A8B\n";

    // With the escape allowed, the reader is identified and tested, and its record carries the
    // configured PSN.
    const StationRun allowed = InStation(reader + "escape = allowed\n", run);
    EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    EXPECT_NE(allowed.out.find("PSN Hex: PSN (hex): 5E6F7A8B\n"), std::string::npos) << allowed.out;
    EXPECT_NE(allowed.out.find("Version: v01.05\n"), std::string::npos) << allowed.out;
    EXPECT_NE(allowed.out.find("Write & Read: PASS\n"), std::string::npos) << allowed.out;
    const std::string record = LastRecord(Log());
    const std::vector<std::string> fields = RecordFields(record);
    ASSERT_GE(fields.size(), 4u) << Log();
    EXPECT_EQ(fields[0], " 5E6F7A8B(h) / 1584364171(d)");
    EXPECT_EQ(fields[1], "01.05");
    EXPECT_EQ(fields[2], "PASS");
    EXPECT_EQ(fields[3].rfind("NFC - USB", 0), 0u) << fields[3];
    EXPECT_NE(allowed.out.find("Log: " + record + "\n"), std::string::npos) << allowed.out;
    // The ifdDriverOptions hint must appear only when the escape is forbidden.
    EXPECT_EQ(allowed.err.find("ifdDriverOptions"), std::string::npos) << allowed.err;
    ExpectNothingLeft(allowed);

    // With the escape forbidden, the reader cannot be identified, so no reader of the kind exists:
    // status 2 and no record.
    const StationRun forbidden = InStation(reader + "escape = forbidden\n", run);
    EXPECT_EQ(forbidden.status, 2) << forbidden.out << forbidden.err;
    EXPECT_NE(forbidden.err.find("tavisto: reader \"NFC USB Reader 00000000 00 00\" cannot be "
                                 "identified: its CCID driver forbids the escape command; set "
                                 "ifdDriverOptions to 0x0001"),
              std::string::npos)
        << forbidden.err;
    EXPECT_NE(forbidden.err.find("no reader of kind nfc-usb"), std::string::npos) << forbidden.err;
    // No test ran, so the log must be empty.
    EXPECT_EQ(Log(), "");
    ExpectNothingLeft(forbidden);

    // A missing card with the escape allowed ends as a failed test (1), not as a missing reader
    // (2).
    const StationRun absent = InStation(reader + "card = absent\n", run);
    EXPECT_EQ(absent.status, 1) << absent.out << absent.err;
    EXPECT_NE(absent.out.find("Connect Card: FAIL\n"), std::string::npos) << absent.out;
    ExpectNothingLeft(absent);
}

// The lines of a check's output.
std::vector<std::string> Lines(const std::string &out) {
    // Splits on '\n' only; "a\nb\n" gives {"a", "b"} with no empty last line.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// True when any line starts with start; rfind at position 0 is a prefix test.
bool HasLineStarting(const std::string &out, const std::string &start) {
    for (const std::string &line : Lines(out))
        if (line.rfind(start, 0) == 0)
            return true;
    return false;
}

// Needs the CCID driver, since the default station's NFC USB reader is identified by CCID escape.
TEST_F(StationTavisto, CheckOfTheDefaultStationIsAllOk) {
    if (!testsupport::HasCcidDriver())
        GTEST_SKIP() << testsupport::kNoCcidDriver;
    const StationRun run = InStation("", "exec \"$T\" --check");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // "ok" padded with three spaces lines up with "warn" and "FAIL"; every line of a fully working
    // station is ok.
    for (const std::string &line : Lines(run.out))
        EXPECT_EQ(line.rfind("ok   ", 0), 0u) << line;
    for (const std::string start :
         {"ok   pcscd: reachable",
          "ok   reader \"Varnex Series USB Reader 00 00\": Varnex "
          "Series USB, PSN 12AB34CD, firmware 01.05, by pseudo-APDUs through the card",
          "ok   reader \"NFC USB Reader 00000000 00 00\": NFC USB, PSN 5E6F7A8B, firmware 01.05, "
          "by CCID escape",
          "ok   COM1: ", "ok   COM3: ", "ok   COM4: ", "ok   ModemManager: ", "ok   beep: ",
          "ok   LogQVO.txt: absent, can be created", "ok   tavisto-records.jsonl: "})
        EXPECT_TRUE(HasLineStarting(run.out, start)) << start << "\n" << run.out;
    // The port lines name COM_PORT_DIR as the source of the ports they open.
    EXPECT_NE(run.out.find("(COM_PORT_DIR) opens\n"), std::string::npos) << run.out;
    // The check reports in its output lines, never through a message box.
    EXPECT_EQ(run.err.find("Message box"), std::string::npos) << run.err;
    // --check writes neither LogQVO.txt nor tavisto-records.jsonl.
    EXPECT_EQ(Log(), "") << "the check writes no record";
    EXPECT_FALSE(std::filesystem::exists(files / "work/tavisto-records.jsonl"));
    ExpectNothingLeft(run);
}

// Stations that each break one thing: the line that says so, and the exit
// status (1 only when a line is FAIL).
TEST_F(StationTavisto, CheckNamesWhatIsBrokenAndHowToFixIt) {
    // Each case breaks one thing; status 1 goes with a FAIL line, 0 with only warnings.
    const struct {
        const char *what;
        std::string station;
        std::string script;
        int status;
        std::string line; // how the line starts
        bool needsCcid;
        // Empty by default, and find("") always returns 0, so a case without it passes the also
        // check.
        std::string also = ""; // found elsewhere in the output
    } cases[] = {
        {"escape forbidden", "[nfc-usb]\ndriver = ccid\nescape = forbidden\n",
         "exec \"$T\" --check", 1,
         "FAIL reader \"NFC USB Reader 00000000 00 00\": an eight-zero reader whose CCID driver "
         "forbids the escape command, so it cannot be identified; fix: set ifdDriverOptions to "
         "0x0001",
         true},
        {"CCID reader without card", "[varnex-usb]\ncard = absent\n", "exec \"$T\" --check", 0,
         "warn reader \"Varnex Series USB Reader 00 00\": a CCID reader (shared mode) without a "
         "card, so it cannot be identified; fix: place the test card",
         false},
        {"no serial port", "[varnex-usb]\n", "exec \"$T\" --check", 0,
         "warn COM ports: no serial port found", false},
        {"port held by another program", "[nfc-serial]\ncom = 4\n",
         "exec 3<>\"$COM_PORT_DIR/COM4\" && flock -n 3 && \"$T\" --check 3>&-", 1,
         "FAIL COM4: ", false, "(COM_PORT_DIR) does not open: busy: held by "},
        {"record file is a FIFO", "[varnex-usb]\n",
         "mkfifo tavisto-records.jsonl && \"$T\" --check; s=$?; rm tavisto-records.jsonl; "
         "exit $s",
         1, "FAIL tavisto-records.jsonl: a FIFO in ", false},
        {"sound device missing", "[varnex-usb]\n",
         "TAVISTO_BEEP_DEVICE=no_such_device exec \"$T\" --check", 0,
         "warn beep: sound device \"no_such_device\" (TAVISTO_BEEP_DEVICE) does not open: ", false},
    };
    // Each case gets its own station-sim run and cleanup check.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the escape case needs the CCID driver; continue keeps the other cases running
        // without it.
        if (c.needsCcid && !testsupport::HasCcidDriver())
            continue;
        // In the busy-port case, the shell holds COM4 open with a flock on fd 3 and closes fd 3
        // for tavisto (3>&-), so the lock belongs to another process.
        const StationRun run = InStation(c.station, c.script);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(HasLineStarting(run.out, c.line)) << run.out << run.err;
        EXPECT_NE(run.out.find(c.also), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find("Message box"), std::string::npos) << run.err;
        ExpectNothingLeft(run);
    }
}

// Runs tavisto directly, without station-sim, against a pcscd socket path that is never created
// and an empty ports directory.
TEST_F(StationTavisto, CheckWithoutPcscdFailsWithTheFix) {
    std::filesystem::create_directories(files / "ports");
    const StationRun run = RunProgram(
        {BuildProgram("ui/tavisto").string(), "--check"}, tmp.Path(),
        {"PCSCLITE_CSOCK_NAME=" + (files / "no-pcscd.comm").string(),
         "COM_PORT_DIR=" + (files / "ports").string(),
         "TAVISTO_BEEP_DEVICE=file:FILE=" + (files / "beep.wav").string() + ",FORMAT=wav"});
    // An unreachable pcscd is a FAIL, so the check exits 1.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(HasLineStarting(run.out, "FAIL pcscd: not reachable: Service not available."))
        << run.out;
    EXPECT_NE(run.out.find("; fix: install and start it"), std::string::npos) << run.out;
    // The beep line is still checked, so one failure does not stop the remaining checks.
    EXPECT_TRUE(HasLineStarting(run.out, "ok   beep: ")) << run.out;
}

// Found as a hang of --check and of every scan: a pcscd that accepts and
// never answers.
TEST_F(StationTavisto, APcscdThatNeverAnswersFailsTheCheckAndLeavesTheSerialHalf) {
    // The socket the test's comment describes: it accepts connections and never answers.
    testsupport::SilentSocket pcscd(files / "silent.comm");
    std::filesystem::create_directories(files / "ports");
    const StationRun check = RunProgram(
        {BuildProgram("ui/tavisto").string(), "--check"}, tmp.Path(),
        {"PCSCLITE_CSOCK_NAME=" + pcscd.Path().string(),
         "COM_PORT_DIR=" + (files / "ports").string(),
         "TAVISTO_BEEP_DEVICE=file:FILE=" + (files / "beep.wav").string() + ",FORMAT=wav"});
    // A check that waited on the silent socket would hang; it must end on its own.
    EXPECT_FALSE(check.hung);
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_TRUE(HasLineStarting(check.out, "FAIL pcscd: does not answer: ")) << check.out;
    EXPECT_TRUE(HasLineStarting(check.out, "ok   beep: ")) << check.out;

    // A serial-only run with the same silent pcscd: the USB half is given up and the serial half
    // still passes.
    const StationRun run =
        InStation("[nfc-serial]\ncom = 4\n", "PCSCLITE_CSOCK_NAME=\"" + pcscd.Path().string() +
                                                 "\" exec \"$T\" --run --kind nfc-serial "
                                                 "--version 01.05 --steps fw,uid");
    EXPECT_FALSE(run.hung);
    // Status 0: the serial reader was found and passed despite pcscd not answering.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("Message box (warning): pcscd does not answer, so no USB reader can be "
                           "found; the serial ports are searched all the same."),
              std::string::npos)
        << run.err;
    ExpectNothingLeft(run);
}

// Found with a USB-serial adapter pulled out during the scan: the run said
// only "detected no reader".
TEST_F(StationTavisto, ADeviceThatVanishesDuringTheScanIsNamed) {
    // NFC's first query has no acknowledge before its reply, so the port goes
    // before the reader can count as found.
    const StationRun run = InStation("[nfc-serial]\ncom = 7\nfault = vanish GetVersion\n",
                                     "exec \"$T\" --run --version 01.05");
    // The vanished port leaves no reader, so the run ends with 2 and no record.
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    // The message is matched in two parts around the port's full path, which depends on the run's
    // directories.
    EXPECT_NE(run.err.find("Message box (warning): The device behind COM7 ("), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("/COM7) disappeared during the scan. Plug it in again"),
              std::string::npos)
        << run.err;
    // The scan's general message still follows the named device.
    EXPECT_NE(run.err.find("tavisto: the reader scan detected no reader\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(Log(), "");
    ExpectNothingLeft(run);
}

// Found as a hang: a FIFO where the user's port map belongs.
TEST_F(StationTavisto, APortMapThatIsAFifoFailsTheCheckWithoutWaitingOnIt) {
    // The port map path under XDG_CONFIG_HOME is made a FIFO, whose open would block with no
    // writer.
    std::filesystem::create_directories(files / "config/reader-kit");
    const std::filesystem::path map = files / "config/reader-kit/com-ports";
    // Asserted, since without the FIFO the test would check nothing.
    ASSERT_EQ(::mkfifo(map.c_str(), 0600), 0);
    const StationRun check = RunProgram(
        {BuildProgram("ui/tavisto").string(), "--check"}, tmp.Path(),
        {"PCSCLITE_CSOCK_NAME=" + (files / "no-pcscd.comm").string(),
         "XDG_CONFIG_HOME=" + (files / "config").string(),
         "TAVISTO_BEEP_DEVICE=file:FILE=" + (files / "beep.wav").string() + ",FORMAT=wav"});
    // The check must report the FIFO without opening it to read.
    EXPECT_FALSE(check.hung);
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_TRUE(HasLineStarting(check.out, "FAIL port map: " + map.string() +
                                               " cannot be read: a FIFO; fix: "))
        << check.out;
    EXPECT_TRUE(HasLineStarting(check.out, "ok   beep: ")) << check.out;
}

// The ttyS nodes of this machine and whether a UART is behind each.
std::map<std::string, bool> TtySNodes() {
    // The error_code overload makes a missing /sys/class/tty yield an empty map instead of
    // throwing.
    std::map<std::string, bool> nodes;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/sys/class/tty", error)) {
        const std::string name = entry.path().filename();
        // Only ttyS entries with a /dev node; a node counts as having a UART unless its type file
        // reads "0\n".
        if (name.rfind("ttyS", 0) == 0 && std::filesystem::exists("/dev/" + name))
            nodes["/dev/" + name] = testsupport::ReadFile(entry.path() / "type") != "0\n";
    }
    return nodes;
}

// Found on a machine with a UART on ttyS0: --check failed for every user
// outside dialout, and named the ttyS nodes without a UART "permission
// denied" for them.
TEST_F(StationTavisto, TtySPortsNothingNamesOnlyWarnAUserOutsideDialout) {
    // Runs only as root, with a UART on ttyS0 that others may not open, so user nobody gets a
    // permission error on a real port.
    const std::map<std::string, bool> nodes = TtySNodes();
    if (::geteuid() != 0 || !nodes.count("/dev/ttyS0") || !nodes.at("/dev/ttyS0") ||
        (std::filesystem::status("/dev/ttyS0").permissions() &
         std::filesystem::perms::others_all) != std::filesystem::perms::none)
        GTEST_SKIP() << "needs root (to run the check as nobody) and a UART on /dev/ttyS0 that "
                        "nobody may not open";
    std::filesystem::create_directories(files / "config");
    // Adds search permission for others so that nobody can reach the config directory inside
    // files.
    std::filesystem::permissions(files.Path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    // As nobody, from /, with COM_PORT_DIR unset, so COM1 falls back to the ttyS convention on
    // /dev/ttyS0.
    const testsupport::ChildResult check =
        testsupport::RunChild({.argv = {BuildProgram("ui/tavisto").string(), "--check"},
                               .env = {"PCSCLITE_CSOCK_NAME=" + (files / "no-pcscd.comm").string(),
                                       "XDG_CONFIG_HOME=" + (files / "config").string(),
                                       "TAVISTO_BEEP_DEVICE=file:FILE=/dev/null,FORMAT=wav"},
                               .unset = {"COM_PORT_DIR"},
                               .workDir = "/",
                               .user = "nobody"});
    EXPECT_FALSE(check.hung);
    // Permission denied on a port nothing names is only a warning, never a FAIL.
    EXPECT_FALSE(HasLineStarting(check.out, "FAIL COM")) << check.out;
    EXPECT_TRUE(HasLineStarting(check.out, "warn COM1: /dev/ttyS0 (ttyS convention) does not open: "
                                           "permission denied; no port map or COM_PORT_DIR names "
                                           "it; fix: only if a serial reader is on this port: "
                                           "add the user to the group dialout (sudo usermod -aG "
                                           "dialout $USER) and log in again"))
        << check.out;
    // No ttyS node without a UART may be named in the output at all.
    for (const auto &[node, hasUart] : nodes) {
        if (!hasUart) {
            EXPECT_EQ(check.out.find(node + " "), std::string::npos) << node << "\n" << check.out;
        }
    }
}

// A station with only an nfc-usb reader asked for legic-serial: status 2 and no record.
TEST_F(StationTavisto, KindTheStationLacksRunsNoTest) {
    const StationRun run = InStation("[nfc-usb]\n", "exec \"$T\" --run --kind legic-serial");
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(Log(), "");
    ExpectNothingLeft(run);
}

// The readers plugged in while tavisto waits are the ones tested, not those
// already there: a serial reader whose COM link appears, then a second NFC
// USB reader for which station-sim restarts its pcscd.
TEST_F(StationTavisto, WaitForReaderTestsTheNextReaderToArrive) {
    // The first nfc-usb reader is present from the start; the serial reader on COM3 and a second
    // nfc-usb reader are plugged in later.
    const StationRun run = InStation("[nfc-usb]\n"
                                     "psn = 11111111\n"
                                     "[varnex-serial]\n"
                                     "com = 3\n"
                                     "plug-at = 4\n"
                                     "[nfc-usb]\n"
                                     "psn = 22222222\n"
                                     "plug-at = 10\n",
                                     "W='--run --wait-for-reader --timeout 60 --version 01.05'; "
                                     "\"$T\" $W --kind varnex-serial > a.out; echo a=$?; "
                                     "\"$T\" $W --kind nfc-usb > b.out; echo b=$?; "
                                     "\"$T\" --run --wait-for-reader --timeout 1 > c.out; "
                                     "echo c=$?");
    EXPECT_EQ(run.status, 0) << run.err;
    // a and b find the newly plugged readers; c waits one second for any reader, finds none and
    // exits 3.
    EXPECT_EQ(run.out, "a=0\nb=0\nc=3\n") << run.err;
    const std::string a = testsupport::ReadFile(files / "work/a.out");
    EXPECT_NE(a.find("Kind: varnex-serial\n"), std::string::npos) << a;
    EXPECT_NE(a.find("Port: COM3: 115200-8-N-1\n"), std::string::npos) << a;
    const std::string b = testsupport::ReadFile(files / "work/b.out");
    // b tested the second NFC reader, not the one already present with PSN 11111111.
    EXPECT_NE(b.find("PSN Hex: PSN (hex): 22222222\n"), std::string::npos) << b;
    EXPECT_NE(b.find("Summary: PASS\n"), std::string::npos) << b;
    // The timed-out wait prints nothing on stdout; its message goes to stderr.
    EXPECT_EQ(testsupport::ReadFile(files / "work/c.out"), "");
    EXPECT_NE(run.err.find("no reader arrived within 1 s"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("station-sim: plug: COM3 plugged in"), std::string::npos);
    const std::string log = Log();
    // The serial reader's record carries the default serial PSN 00A1B2C3, as in the
    // default-station test.
    EXPECT_NE(log.find("00A1B2C3(h)"), std::string::npos) << log;
    EXPECT_NE(log.find("22222222(h)"), std::string::npos) << log;
    // The reader present before the wait was never tested.
    EXPECT_EQ(log.find("11111111(h)"), std::string::npos) << log;
    ExpectNothingLeft(run);
}

} // namespace

// AdoptOrphans runs before gtest parses its flags and runs the tests.
int main(int argc, char **argv) {
    AdoptOrphans();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
