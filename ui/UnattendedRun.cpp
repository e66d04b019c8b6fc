#include "ui/UnattendedRun.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "serial/OpenFailures.h"
#include "station/EscapeHint.h"
#include "station/ReaderWatch.h"
#include "station/StationFacts.h"
#include "station/TestLog.h"
#include "ui/DadevuvuDev.h"
#include "ui/TestRecord.h"

#include <QApplication>
#include <QCheckBox>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace dlg;

constexpr char kProgramName[] = "tavisto";
constexpr char kQtPlatformVariable[] = "QT_QPA_PLATFORM";

struct StepBox {
    RunStep step;
    const char *name;
    int box;
};
constexpr StepBox kStepBoxes[] = {{RunStepFw, "fw", IDC_CHK_FW_VERSION},
                                  {RunStepUid, "uid", IDC_CHK_GET_UID},
                                  {RunStepWr, "wr", IDC_CHK_WRITE_READ}};

// The lines of the report, in their order.
struct ReportField {
    const char *key;
    int id;
};
constexpr ReportField kReaderFields[] = {{"Reader Name", IDC_READER_NAME},
                                         {"Version", IDC_VERSION},
                                         {"PSN Hex", IDC_PSN_HEX},
                                         {"PSN Dec", IDC_PSN_DEC},
                                         {"Port", IDC_PORT}};

constexpr char kUsage[] =
    R"(Usage: tavisto
       tavisto --line
       tavisto --run [--kind K] [--version MJ.MI] [--steps LIST] [--screenshot FILE.png]
                     [--wait-for-reader [--timeout S]]
       tavisto --check
       tavisto --help | --version

Without arguments Tavisto opens its window for an operator. --line opens it
with line mode on (and ticks its box for the next start too): a reader plugged
in is looked for on its own road (PC/SC, or just its COM port), selected, and
tested at once when Mj and Mi are filled; the window then waits for it to be
pulled out, which clears its fields for the next one.

--run tests one reader without an operator: the window opens offscreen, scans
for readers, selects kind K (without --kind, the kind the scan selected), types
MJ and MI into Mj and Mi, ticks the steps of LIST and clicks "Start Test".
Message boxes go to standard error and are answered with OK.

  --kind K           varnex-usb, varnex-serial, nfc-usb, nfc-serial or legic-serial
  --version MJ.MI    expected firmware version, one or two digits each (01.05)
  --steps LIST       comma list of fw, uid, wr: the optional steps to tick; the
                     others are unticked, an empty list ticks none. Without
                     --steps the boxes stay as the kind selection sets them.
                     (Like the window, the test ticks Get UID again for the
                     Varnex kinds and NFC USB.)
                     A version or a step whose box the kind disables stays
                     as the kind sets it, with a note on standard error.
                     Without --version nothing can be compared: FW Version
                     is unticked (with a note), and "--steps fw" without
                     --version is refused as wrong arguments.
  --screenshot FILE  the window at the end, saved as PNG (also when no test
                     could be run after the scan)
  --wait-for-reader  after the scan, wait for the next reader of kind K (any
                     kind without --kind) to be plugged in, and test that one
  --timeout S        wait at most S seconds for it (exit status 3)
  --help             this text
  --version          the program's version (without --run)

Output of --run, one "Field: value" per line on standard output:
  Kind            the kind tested, as for --kind
  Reader Name, Version, PSN Hex, PSN Dec, Port
                  the reader fields as the window shows them, without the
                  blanks around them
  FW Version, Connect Card, Get UID, Write & Read, Summary
                  PASS, FAIL, or - for a step that was not run
  Status          the status field
  Log             the line the test appended to LogQVO.txt in the working
                  directory (tab-separated), empty when none was written

Exit status: 0 PASS, 1 FAIL, 2 no test was run (the kind was not detected,
another instance is running, wrong arguments), 3 no reader of the kind arrived
within --timeout; then standard output stays empty and the reason is on
standard error.

--check checks the station without testing a reader and prints one line per
check: "ok", "warn" or "FAIL", what was found and, when it is not ok, the fix.
It checks that pcscd answers (and its version); each PC/SC reader, the kind
it is classed as and the road its identity query takes (a reader whose CCID
driver forbids the escape fails); each of COM1-COM50 that resolves to a
device (through COM_PORT_DIR, the port map or the ttyS convention), whether it
opens and why not, and whether its driver refuses low-latency mode;
ModemManager running while USB-serial ports are in use and not ignored; the
sound device of the beep; LogQVO.txt and tavisto-records.jsonl in the working
directory writable. Serial ports are only opened, never written to, and no
record is written. Exit status: 0 when no line is FAIL, 1 otherwise.

Environment:
  TAVISTO_SWEEP=sequential  probe the serial ports one after another instead
                            of side by side (the default, "parallel"); the
                            readers found are the same either way
)";

std::string Trimmed(std::string s) {
    const std::size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
    // One report line per field, whatever the field holds.
    for (char &c : s)
        if (c == '\n' || c == '\r')
            c = ' ';
    return s;
}

bool ParseKind(const std::string &value, ReaderKind *kind, std::string *error) {
    *kind = KindOfOptionName(value);
    if (*kind == None)
        *error = "unknown reader kind '" + value + "' (" + KindOptionNameList() + ")";
    return *kind != None;
}

bool IsVersionPart(const std::string &part) {
    if (part.empty() || part.size() > 2)
        return false;
    for (char c : part)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool ParseVersion(const std::string &value, UnattendedRequest &run, std::string *error) {
    const std::size_t dot = value.find('.');
    if (dot != std::string::npos) {
        run.mj = value.substr(0, dot);
        run.mi = value.substr(dot + 1);
        if (IsVersionPart(run.mj) && IsVersionPart(run.mi))
            return true;
    }
    *error = "firmware version '" + value + "' is not MJ.MI with one or two digits each";
    return false;
}

bool ParseSteps(const std::string &value, unsigned *steps, std::string *error) {
    *steps = 0;
    if (value.empty())
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        const std::string item = value.substr(start, comma - start);
        bool known = false;
        for (const StepBox &s : kStepBoxes) {
            if (item == s.name) {
                *steps |= s.step;
                known = true;
            }
        }
        if (!known) {
            *error = "unknown step '" + item + "' in --steps (fw, uid, wr)";
            return false;
        }
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

ProgramCommandLine Wrong(std::string error) {
    ProgramCommandLine line;
    line.mode = ProgramMode::WrongArguments;
    line.error = std::move(error);
    return line;
}

// The run's options with one value each.
struct RunOptions {
    QCommandLineOption help{{"h", "help"}};
    QCommandLineOption kind{"kind", {}, "K"};
    QCommandLineOption version{"version", {}, "MJ.MI"};
    QCommandLineOption steps{"steps", {}, "LIST"};
    QCommandLineOption screenshot{"screenshot", {}, "FILE"};
    QCommandLineOption waitForReader{"wait-for-reader"};
    QCommandLineOption timeout{"timeout", {}, "S"};
};

// The single value of an option given at most once; false with the reason
// when it was given twice.
bool SingleValue(const QCommandLineParser &parser, const QCommandLineOption &option,
                 std::optional<std::string> *value, std::string *error) {
    const QStringList values = parser.values(option);
    if (values.size() > 1) {
        *error = "--" + option.names().constLast().toStdString() + " given twice";
        return false;
    }
    if (!values.isEmpty())
        *value = values.constFirst().toStdString();
    return true;
}

ProgramCommandLine ParseRunOptions(const std::vector<std::string> &args) {
    RunOptions options;
    QCommandLineParser parser;
    parser.addOptions({options.help, options.kind, options.version, options.steps,
                       options.screenshot, options.waitForReader, options.timeout});
    QStringList arguments{kProgramName};
    for (std::size_t i = 1; i < args.size(); ++i)
        arguments << QString::fromStdString(args[i]);
    ProgramCommandLine line;
    line.mode = ProgramMode::Run;
    // Asking for help wins over anything wrong beside it.
    if (!parser.parse(arguments) && !parser.isSet(options.help))
        return Wrong(parser.errorText().toStdString() + " (in the options of --run)");
    if (parser.isSet(options.help)) {
        line.mode = ProgramMode::Help;
        return line;
    }
    if (!parser.positionalArguments().isEmpty())
        return Wrong("unknown option '" + parser.positionalArguments().constFirst().toStdString() +
                     "' for --run");
    UnattendedRequest &run = line.run;
    std::optional<std::string> kind, version, steps, screenshot, timeout;
    std::string error;
    if (!SingleValue(parser, options.timeout, &timeout, &error) ||
        !SingleValue(parser, options.kind, &kind, &error) ||
        !SingleValue(parser, options.version, &version, &error) ||
        !SingleValue(parser, options.steps, &steps, &error) ||
        !SingleValue(parser, options.screenshot, &screenshot, &error))
        return Wrong(error);
    if (kind && !ParseKind(*kind, &run.kind, &error))
        return Wrong(error);
    run.versionGiven = version.has_value();
    if (version && !ParseVersion(*version, run, &error))
        return Wrong(error);
    run.stepsGiven = steps.has_value();
    if (steps && !ParseSteps(*steps, &run.steps, &error))
        return Wrong(error);
    // An empty Mj and Mi would fail every reader's version check.
    if ((run.steps & RunStepFw) && !run.versionGiven)
        return Wrong("--steps fw needs --version MJ.MI: without it there is no version to compare");
    run.waitForReader = parser.isSet(options.waitForReader);
    if (timeout) {
        if (!run.waitForReader)
            return Wrong("--timeout goes with --wait-for-reader");
        char *end = nullptr;
        const unsigned long seconds = std::strtoul(timeout->c_str(), &end, 10);
        if (timeout->empty() || *end || (*timeout)[0] == '-' || seconds == 0 || seconds > 86400)
            return Wrong("--timeout takes 1 to 86400 seconds, not '" + *timeout + "'");
        run.timeoutSeconds = static_cast<unsigned>(seconds);
    }
    if (screenshot) {
        if (screenshot->empty())
            return Wrong("--screenshot needs a file name");
        run.screenshot = *screenshot;
    }
    return line;
}

// --- The run itself -------------------------------------------------------

void PrintError(const std::string &text) {
    std::fprintf(stderr, "%s: %s\n", kProgramName, text.c_str());
    std::fflush(stderr);
}

const char *IconWord(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Error:
        return "error";
    case MessageIcon::Warning:
        return "warning";
    default:
        return "information";
    }
}

// Why the serial kinds may have gone unseen: the ports that exist but would
// not open, one line per reason ("COM1 (/dev/ttyS0), COM2 (/dev/ttyS1): ...").
void ReportPortsThatWouldNotOpen() {
    std::vector<std::pair<std::string, std::string>> byReason;
    for (const PortOpenFailure &port : PortsThatWouldNotOpen()) {
        const std::string reason = OpenFailureText(port.why, port.devicePath);
        const std::string name = port.portName + " (" + port.devicePath + ")";
        auto same = std::find_if(byReason.begin(), byReason.end(),
                                 [&](const auto &entry) { return entry.second == reason; });
        if (same == byReason.end())
            byReason.emplace_back(name, reason);
        else
            same->first += ", " + name;
    }
    for (const auto &[names, reason] : byReason)
        PrintError("could not open " + names + ": " + reason);
}

// Nobody is there to answer a message box: its text goes to standard error
// and it counts as answered with OK.
void AnswerMessageBox(std::u16string_view text, MessageIcon icon) {
    std::fprintf(stderr, "Message box (%s): %s\n", IconWord(icon), text::Narrow(text).c_str());
    std::fflush(stderr);
}

// Whether the file can be written, checked before the run so that a wrong
// path costs no test.
bool ScreenshotWritable(const std::string &path, std::string *why) {
    const QFileInfo file(QString::fromStdString(path));
    const QFileInfo dir(file.absolutePath());
    if (!dir.isDir()) {
        *why = "no directory " + dir.filePath().toStdString() + " for the screenshot";
        return false;
    }
    if (file.exists() ? !file.isWritable() || file.isDir() : !dir.isWritable()) {
        *why = "the screenshot " + path + " cannot be written";
        return false;
    }
    return true;
}

std::uintmax_t TestLogSize() {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(kTestLogFileName, ec);
    return ec ? 0 : size;
}

// What the test log holds from `offset` on (all of it when it has become
// shorter since); empty when it is no file that can be read.
std::string TestLogFrom(std::uintmax_t offset) {
    // Without blocking: a FIFO in the log's place must not hold the report.
    const int fd = open(kTestLogFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    std::FILE *file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        if (fd >= 0)
            close(fd);
        return {};
    }
    std::string text;
    struct stat status {};
    if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode)) {
        if (static_cast<std::uintmax_t>(status.st_size) < offset)
            offset = 0;
        if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
                text.append(buffer, n);
        }
    }
    std::fclose(file);
    return text;
}

// The record this run appended: the log may be shared with other stations,
// so among the records that arrived since `before` it is the last one of
// this reader type.
std::string AppendedRecord(std::uintmax_t before, ReaderKind kind) {
    const std::string added = TestLogFrom(before);
    const std::string readerType = KindLogText(kind);
    std::size_t end = added.size();
    while (end > 0) {
        const std::size_t start = added.rfind("\r\n", end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 2;
        const std::string record = added.substr(from, end - from);
        // Reader type is the sixth field.
        std::size_t field = 0;
        for (int tabs = 0; tabs < 5 && field != std::string::npos; ++tabs) {
            field = record.find('\t', field);
            if (field != std::string::npos)
                ++field;
        }
        if (field != std::string::npos && record.compare(field, readerType.size(), readerType) == 0)
            return record;
        if (start == std::string::npos)
            break;
        end = start;
    }
    return {};
}

class UnattendedRun {
  public:
    UnattendedRun(DadevuvuDev &window, const UnattendedRequest &request)
        : window_(window), request_(request) {}

    int Run();

  private:
    bool WaitForScanEnd();
    int WaitForArrival();
    bool SelectKind();
    bool TypeVersion();
    void TickSteps();
    void UntickFwWithoutVersion();
    int StartTestAndReport();
    void SaveScreenshot();
    int NoTest(const std::string &why);

    void PressKey(int key, const QString &text);
    template <class W> W *Widget(int id) const { return qobject_cast<W *>(window_.Control(id)); }
    std::string FieldText(int id) const {
        return Trimmed(Widget<QLabel>(id)->text().toStdString());
    }

    DadevuvuDev &window_;
    const UnattendedRequest &request_;
    ReaderKind kind_ = None;
    bool scanned_ = false;
};

int UnattendedRun::Run() {
    window_.show();
    window_.activateWindow();
    if (!window_.StartUp())
        return kExitNoTest; // the message box has told why
    if (!WaitForScanEnd())
        return NoTest("the reader scan did not end");
    scanned_ = true;
    if (request_.waitForReader) {
        if (const int status = WaitForArrival(); status != kExitPass)
            return status;
    }
    for (const std::string &hint : ForbiddenEscapeHints())
        PrintError(hint);
    if (!SelectKind() || !TypeVersion())
        return kExitNoTest;
    TickSteps();
    return StartTestAndReport();
}

bool UnattendedRun::WaitForScanEnd() {
    QEventLoop loop;
    bool ended = false;
    window_.SetScanEndedObserver([&] {
        ended = true;
        loop.quit();
    });
    // The end of the scan arrives as a queued call, so it cannot have run yet.
    loop.exec();
    window_.SetScanEndedObserver(nullptr);
    return ended;
}

// The readers already there are not tested: the next one of the kind that
// arrives is scanned for on its road, as line mode does, and selected.
int UnattendedRun::WaitForArrival() {
    const ReaderKind kind = request_.kind;
    const bool pcsc = kind == None || kind == VarnexUsb || kind == NfcUsb;
    const bool serial = kind == None || !(kind == VarnexUsb || kind == NfcUsb);
    std::deque<ReaderPlace> arrived;
    QEventLoop loop;
    const auto sink = [&](const ReaderEvent &event) {
        QMetaObject::invokeMethod(
            &loop,
            [&, event] {
                if (event.change == ReaderEvent::Change::Arrived)
                    arrived.push_back(event.place);
                loop.quit();
            },
            Qt::QueuedConnection);
    };
    std::vector<std::unique_ptr<ReaderWatch>> watches;
    if (pcsc)
        watches.push_back(MakePcscWatch());
    if (serial)
        watches.push_back(MakeSerialWatch());
    for (auto &watch : watches) {
        std::string why;
        if (!watch->Start(sink, &why)) {
            NoTest("cannot watch for readers: " + why);
            return kExitNoTest;
        }
    }
    QTimer limit;
    bool timedOut = false;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    if (request_.timeoutSeconds)
        limit.start(std::chrono::seconds(*request_.timeoutSeconds));
    const std::string what = kind == None ? std::string("reader")
                                          : std::string("reader of kind ") + KindOptionName(kind);
    PrintError("waiting for a " + what + " to be plugged in");
    for (;;) {
        while (arrived.empty() && !timedOut)
            loop.exec();
        if (arrived.empty()) {
            for (auto &watch : watches)
                watch->Stop();
            PrintError("no " + what + " arrived within " +
                       std::to_string(*request_.timeoutSeconds) + " s");
            SaveScreenshot();
            return kExitNoReaderArrived;
        }
        const ReaderPlace place = arrived.front();
        arrived.pop_front();
        window_.ScanRoadOf(place);
        if (!WaitForScanEnd())
            return NoTest("the scan of " + place.name + " did not end");
        const ReaderKind found = window_.RoadKind();
        if (found != None && (kind == None || found == kind)) {
            for (auto &watch : watches)
                watch->Stop();
            return kExitPass;
        }
    }
}

int UnattendedRun::NoTest(const std::string &why) {
    PrintError(why);
    if (scanned_)
        SaveScreenshot();
    return kExitNoTest;
}

bool UnattendedRun::SelectKind() {
    if (request_.kind == None) {
        for (ReaderKind kind : {VarnexUsb, VarnexSerial, NfcUsb, NfcSerial, LegicSerial})
            if (Widget<QRadioButton>(RadioOf(kind))->isChecked())
                kind_ = kind;
        if (kind_ == None) {
            NoTest("the reader scan detected no reader");
            ReportPortsThatWouldNotOpen();
            return false;
        }
        return true;
    }
    kind_ = request_.kind;
    QRadioButton *radio = Widget<QRadioButton>(RadioOf(kind_));
    if (!radio->isEnabled()) {
        NoTest(std::string("the reader scan detected no reader of kind ") + KindOptionName(kind_));
        if (kind_ == VarnexSerial || kind_ == NfcSerial || kind_ == LegicSerial)
            ReportPortsThatWouldNotOpen();
        return false;
    }
    radio->click();
    if (!radio->isChecked()) {
        NoTest(std::string("kind ") + KindOptionName(kind_) + " could not be selected");
        return false;
    }
    return true;
}

void UnattendedRun::PressKey(int key, const QString &text) {
    QWidget *target = window_.focusWidget();
    if (!target)
        return;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
}

bool UnattendedRun::TypeVersion() {
    if (!request_.versionGiven)
        return true;
    QLineEdit *mj = Widget<QLineEdit>(IDC_MJ);
    QLineEdit *mi = Widget<QLineEdit>(IDC_MI);
    if (!mj->isEnabled()) {
        // As in the window: keys typed at a disabled box go nowhere.
        PrintError(std::string("note: kind ") + KindOptionName(kind_) +
                   " takes no firmware version; Mj and Mi stay empty");
        return true;
    }
    // The operator's way: the digits of Mj, Tab when Mj has not moved on by
    // itself, then the digits of Mi.
    if (window_.focusWidget() != mj)
        mj->setFocus(Qt::MouseFocusReason);
    auto typeDigits = [this](const std::string &digits) {
        for (char c : digits)
            PressKey(Qt::Key_0 + (c - '0'), QString(QChar(c)));
    };
    typeDigits(request_.mj);
    if (window_.focusWidget() == mj)
        PressKey(Qt::Key_Tab, QString());
    typeDigits(request_.mi);
    if (mj->text().toStdString() != request_.mj || mi->text().toStdString() != request_.mi) {
        NoTest("the firmware version could not be typed: Mj shows '" + mj->text().toStdString() +
               "', Mi '" + mi->text().toStdString() + "'");
        return false;
    }
    return true;
}

void UnattendedRun::TickSteps() {
    for (const StepBox &s : kStepBoxes) {
        if (!request_.stepsGiven)
            break;
        QCheckBox *box = Widget<QCheckBox>(s.box);
        const bool wanted = (request_.steps & s.step) != 0;
        if ((box->checkState() == Qt::Checked) == wanted)
            continue;
        if (!box->isEnabled()) {
            PrintError(std::string("note: kind ") + KindOptionName(kind_) + " offers no step " +
                       s.name + " to " + (wanted ? "tick" : "untick") + "; its box stays as it is");
            continue;
        }
        box->click();
    }
    UntickFwWithoutVersion();
}

void UnattendedRun::UntickFwWithoutVersion() {
    QCheckBox *fw = Widget<QCheckBox>(IDC_CHK_FW_VERSION);
    if (request_.versionGiven || fw->checkState() != Qt::Checked || !fw->isEnabled())
        return;
    fw->click();
    PrintError("note: no --version given: FW Version is unticked");
}

int UnattendedRun::StartTestAndReport() {
    QPushButton *start = Widget<QPushButton>(IDC_START_TEST);
    if (!start->isEnabled())
        return NoTest("\"Start Test\" is not enabled");
    const std::uintmax_t logBefore = TestLogSize();
    start->click(); // the whole test runs inside the click, as for the operator

    std::string report = std::string("Kind: ") + KindOptionName(kind_) + "\n";
    for (const ReportField &f : kReaderFields)
        report += std::string(f.key) + ": " + FieldText(f.id) + "\n";
    for (int step = 0; step < kTestStepCount; ++step) {
        std::string verdict = FieldText(ResultLabelOf(static_cast<TestStep>(step)));
        report +=
            std::string(kTestStepNames[step]) + ": " + (verdict.empty() ? "-" : verdict) + "\n";
    }
    report += "Status: " + FieldText(IDC_STATUS) + "\n";
    report += "Log: " + AppendedRecord(logBefore, kind_) + "\n";
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);

    SaveScreenshot();
    return Station().stepColour[Summary] == ColourPass ? kExitPass : kExitFail;
}

void UnattendedRun::SaveScreenshot() {
    if (request_.screenshot.empty())
        return;
    if (!window_.grab().save(QString::fromStdString(request_.screenshot), "PNG"))
        PrintError("the screenshot " + request_.screenshot + " could not be saved");
}

} // namespace

ProgramCommandLine ParseProgramCommandLine(const std::vector<std::string> &args) {
    if (args.empty())
        return {};
    const std::string &first = args[0];
    if (first == "--run")
        return ParseRunOptions(args);
    ProgramCommandLine line;
    if (first == "--line") {
        if (args.size() > 1)
            return Wrong("--line takes no argument");
        line.lineMode = true;
        return line;
    }
    if (first == "--check") {
        if (args.size() > 1)
            return Wrong("--check takes no argument");
        line.mode = ProgramMode::Check;
        return line;
    }
    if (first == "--help" || first == "-h") {
        line.mode = ProgramMode::Help;
        return line;
    }
    if (first == "--version") {
        if (args.size() > 1)
            return Wrong("--version takes no argument without --run");
        line.mode = ProgramMode::Version;
        return line;
    }
    return Wrong("unknown argument '" + first + "' (the options of a run follow --run)");
}

std::string UsageText() {
    return kUsage;
}

std::string ProgramVersionLine() {
    return std::string("Tavisto ") + TAVISTO_VERSION_TEXT;
}

int CheckStationAndReport() {
    const std::vector<CheckLine> lines = CheckStation({kTestLogFileName, kTestRecordFileName});
    for (const CheckLine &line : lines)
        std::printf("%s\n", FormatCheckLine(line).c_str());
    std::fflush(stdout);
    return CheckExitStatus(lines);
}

int RunUnattended(const UnattendedRequest &request) {
    std::string why;
    if (!request.screenshot.empty() && !ScreenshotWritable(request.screenshot, &why)) {
        PrintError(why);
        return kExitNoTest;
    }
    DadevuvuDev window;
    TheDialog().SetMessageBoxHandler(AnswerMessageBox);
    UnattendedRun run(window, request);
    return run.Run();
}

int TavistoMain(int argc, char **argv) {
    const ProgramCommandLine line =
        ParseProgramCommandLine(std::vector<std::string>(argv + (argc > 0), argv + argc));
    switch (line.mode) {
    case ProgramMode::Help:
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    case ProgramMode::Version:
        std::printf("%s\n", ProgramVersionLine().c_str());
        return 0;
    case ProgramMode::Check:
        return CheckStationAndReport();
    case ProgramMode::WrongArguments:
        PrintError(line.error);
        std::fputs(UsageText().c_str(), stderr);
        return kExitNoTest;
    case ProgramMode::Run: {
        // Nobody looks at the window of a run; an explicit platform still wins.
        setenv(kQtPlatformVariable, "offscreen", 0);
        // Qt sees only the program name: the run's options are not its own.
        int qtArgc = 1;
        QApplication app(qtArgc, argv);
        return RunUnattended(line.run);
    }
    case ProgramMode::Window:
        break;
    }
    QApplication app(argc, argv);
    if (line.lineMode)
        DadevuvuDev::RememberLineMode(true);
    DadevuvuDev window;
    window.show();
    if (!window.StartUp())
        return 0;
    return app.exec();
}
