#include "tests/support/ChildProcess.h"
#include "tests/support/PcscStation.h"
#include "tests/support/SerialStation.h"
#include "tests/support/TempDir.h"
#include "ui/SingleInstance.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

fs::path BuildDir() {
    const char *dir = std::getenv("KIT_BUILD_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

// Runs `argv` in `workDir` with this process's environment (the stations'
// PCSCLITE_CSOCK_NAME and COM_PORT_DIR) without QT_QPA_PLATFORM, plus
// `extraEnv`; stdin is /dev/null.
Outcome RunProcess(std::vector<std::string> argv, const fs::path &workDir,
                   const std::vector<std::string> &extraEnv) {
    return testsupport::RunChild({.argv = std::move(argv),
                                  .env = extraEnv,
                                  .unset = {"QT_QPA_PLATFORM"},
                                  .workDir = workDir,
                                  .limit = kRunLimit});
}

std::string Describe(const Outcome &o) {
    return "status " + std::to_string(o.status) + (o.hung ? " (hung)" : "") + "\nstdout:\n" +
           o.out + "stderr:\n" + o.err;
}

// The report line of `key`, without "key: "; nullopt when there is none.
std::optional<std::string> Field(const std::string &report, const std::string &key) {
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
    const std::size_t at = log.rfind("\r\n");
    return at == std::string::npos ? std::string() : log.substr(at + 2);
}

// A record without its date and time.
std::string AfterTime(const std::string &record) {
    const std::size_t date = record.find('\t');
    const std::size_t time = date == std::string::npos ? date : record.find('\t', date + 1);
    return time == std::string::npos ? std::string() : record.substr(time);
}

std::uint32_t BigEndian32(const std::string &bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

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

    Outcome Tavisto(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {(BuildDir() / "ui/tavisto").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, work_.Path(), Env());
    }
    std::vector<std::string> Env() const {
        return {"XDG_RUNTIME_DIR=" + runtime_.Path().string(),
                "TAVISTO_BEEP_DEVICE=file:FILE=" + (work_ / "beep.wav").string() + ",FORMAT=wav"};
    }

    std::string Log() const { return ReadFile(work_ / "LogQVO.txt"); }
    bool LogExists() const { return fs::exists(work_ / "LogQVO.txt"); }

    // The report must carry the record the run appended, and that record
    // must end as `tail` says (after its date and time).
    void ExpectLogged(const Outcome &o, const std::string &tail) {
        const std::string record = LastRecord(Log());
        EXPECT_EQ(Field(o.out, "Log"), record) << Hex(o.out);
        EXPECT_EQ(AfterTime(record), tail) << Hex(record);
    }

    testsupport::TempDir work_{"unattended-work"};
    testsupport::TempDir runtime_{"unattended-runtime"};
    testsupport::SerialStation serial_;
    std::optional<testsupport::PcscStation> pcsc_;
};

TEST_F(UnattendedRunTest, PassOnAUsbAndASerialReaderPrintsFieldsVerdictsStatusAndLogLine) {
    serial_.AddNfc(2, 9600);
    pcsc_.emplace(std::vector<ReaderScript>{CcidVarnex()});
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
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const Outcome o = Tavisto(c.args);
        ASSERT_EQ(o.status, 0) << Describe(o);
        EXPECT_EQ(o.out.substr(0, o.out.rfind("Log: ")), c.reportWithoutLog) << Hex(o.out);
        EXPECT_TRUE(o.out.ends_with("\n")) << Hex(o.out);
        ExpectLogged(o, c.logTail);
        EXPECT_EQ(o.err.find("Message box"), std::string::npos) << o.err;
    }
}

TEST_F(UnattendedRunTest, VersionAndStepsTheKindDisablesStayAsTheyAreWithANote) {
    serial_.AddLegic(1);
    const Outcome o =
        Tavisto({"--run", "--kind", "legic-serial", "--version", "01.05", "--steps", "fw,uid,wr"});
    ASSERT_EQ(o.status, 0) << Describe(o);
    for (const char *note : {"tavisto: note: kind legic-serial takes no firmware version",
                             "tavisto: note: kind legic-serial offers no step fw to tick",
                             "tavisto: note: kind legic-serial offers no step uid to tick",
                             "tavisto: note: kind legic-serial offers no step wr to tick"})
        EXPECT_NE(o.err.find(note), std::string::npos) << note << "\n" << o.err;
    EXPECT_EQ(Field(o.out, "FW Version"), "-");
    EXPECT_EQ(Field(o.out, "Write & Read"), "-");
    EXPECT_EQ(Field(o.out, "PSN Hex"), "- NA -");
    EXPECT_EQ(Field(o.out, "Summary"), "PASS");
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
        // No --version: the boxes stay empty and the version step expects 00.00.
        {"no version typed",
         true,
         true,
         {"--run", "--kind", "nfc-usb"},
         {{"FW Version", "FAIL"}, {"Connect Card", "PASS"}, {"Summary", "FAIL"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pcsc_->SetCardPresent(0, c.card);
        pcsc_->Sim().SetWritable(0, c.writable);
        const Outcome o = Tavisto(c.args);
        ASSERT_EQ(o.status, 1) << Describe(o);
        EXPECT_EQ(Field(o.out, "Kind"), "nfc-usb");
        for (const auto &[step, verdict] : c.verdicts)
            EXPECT_EQ(Field(o.out, step), verdict) << step << "\n" << o.out;
        ExpectLogged(o, "\t 12AB34CD(h) / 0313210061(d)\t01.05\tFAIL\tNFC - USB");
    }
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
        EXPECT_EQ(o.status, 2) << Describe(o);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        EXPECT_FALSE(LogExists());
    }
    EXPECT_TRUE(ReadFile(work_ / "scan.png").starts_with("\x89PNG"));
}

TEST_F(UnattendedRunTest, UnwritableLogIsReportedAndTheVerdictStands) {
    pcsc_.emplace(std::vector<ReaderScript>{pcscsim::NfcUsbReader()});
    fs::create_directory(work_ / "LogQVO.txt");
    const Outcome o = Tavisto({"--run", "--version", "01.05"});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(Field(o.out, "Summary"), "PASS");
    EXPECT_EQ(Field(o.out, "Log"), "");
    EXPECT_NE(o.err.find("Message box (error): The test result could not be written"),
              std::string::npos)
        << o.err;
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
        EXPECT_EQ(o.err.rfind(c.reason, 0), 0u) << o.err;
        EXPECT_NE(o.err.find("\nUsage: tavisto\n"), std::string::npos) << o.err;
    }
    EXPECT_FALSE(LogExists());
}

TEST_F(UnattendedRunTest, HelpAndVersion) {
    const Outcome help = Tavisto({"--help"});
    EXPECT_EQ(help.status, 0) << Describe(help);
    EXPECT_EQ(help.out.rfind("Usage: tavisto\n", 0), 0u) << help.out;
    for (const char *documented : {"--kind K", "--version MJ.MI", "--steps LIST", "--screenshot",
                                   "Write & Read", "Exit status: 0 PASS, 1 FAIL, 2",
                                   "TAVISTO_SWEEP=sequential"})
        EXPECT_NE(help.out.find(documented), std::string::npos) << documented;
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
    ASSERT_TRUE(first.Acquired());
    const Outcome o = Tavisto({"--run", "--kind", "nfc-serial"});
    EXPECT_EQ(o.status, 2) << Describe(o);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("Message box (error): Already an instance of Tavisto is running!\n"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(serial_.Reader(1).Commands().empty());
    EXPECT_FALSE(LogExists());
}

TEST_F(UnattendedRunTest, ScreenshotIsAPngOfTheWholeWindow) {
    pcsc_.emplace(std::vector<ReaderScript>{pcscsim::NfcUsbReader()});
    const fs::path shot = work_ / "run.png";
    const Outcome o = Tavisto({"--run", "--version", "01.05", "--screenshot", shot.string()});
    ASSERT_EQ(o.status, 0) << Describe(o);
    const std::string png = ReadFile(shot);
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 16), std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16)) << Hex(png);
    // The dialog's client area, as the window test measures it.
    EXPECT_EQ(BigEndian32(png, 16), 371u);
    EXPECT_EQ(BigEndian32(png, 20), 427u);
}

TEST_F(UnattendedRunTest, ScreenshotThatCannotBeWrittenCostsNoTest) {
    serial_.AddNfc(1, 9600);
    const Outcome o = Tavisto({"--run", "--screenshot", (work_ / "no/such/dir/x.png").string()});
    EXPECT_EQ(o.status, 2) << Describe(o);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("for the screenshot"), std::string::npos) << o.err;
    EXPECT_TRUE(serial_.Reader(1).Commands().empty());
    EXPECT_FALSE(LogExists());
}

// The simulated station brings its own readers: no fixture here.
TEST(UnattendedRunInStation, DefaultStationPassesWithTheKindTheScanSelects) {
    const fs::path stationSim = BuildDir() / "sim/station/station-sim";
    if (!fs::exists(stationSim))
        GTEST_SKIP() << "no station-sim in this build";
    testsupport::TempDir work("unattended-station");
    testsupport::TempDir runtime("unattended-station-runtime");
    chmod(runtime.Path().c_str(), 0700);
    const Outcome o = RunProcess(
        {stationSim.string(), "--", (BuildDir() / "ui/tavisto").string(), "--run", "--version",
         "01.05", "--steps", "fw,uid,wr"},
        work.Path(),
        {"XDG_RUNTIME_DIR=" + runtime.Path().string(),
         "TAVISTO_BEEP_DEVICE=file:FILE=" + (work / "beep.wav").string() + ",FORMAT=wav"});
    ASSERT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(Field(o.out, "Kind"), "varnex-usb") << o.out;
    EXPECT_EQ(Field(o.out, "Write & Read"), "PASS") << o.out;
    const std::string record = LastRecord(ReadFile(work / "LogQVO.txt"));
    EXPECT_EQ(Field(o.out, "Log"), record);
    EXPECT_EQ(AfterTime(record),
              "\t 12AB34CD(h) / 0313210061(d)\t01.05\tPASS\tVarnex Series - USB (CCID)");
}

} // namespace
