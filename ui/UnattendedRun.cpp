/*
 * Carries out the program's modes other than the plain window. TavistoMain parses the arguments
 * and dispatches to help, version, the station check, an unattended run or the operator window. An
 * unattended run drives a real DadevuvuDev window as an operator would: it waits for the startup
 * scan and optionally for a newly plugged reader. It then clicks the kind's radio button, types Mj
 * and Mi as key events, ticks the step boxes and clicks Start Test. The result labels are read
 * back into a "Field: value" report on standard output. Message boxes go to standard error, and
 * the Summary step's colour decides the exit status.
 */
#include "ui/UnattendedRun.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "serial/OpenFailures.h"
#include "station/EscapeHint.h"
#include "station/ReaderWatch.h"
#include "station/RecordsCheck.h"
#include "station/StationFacts.h"
#include "station/TestLog.h"
#include "ui/DadevuvuDev.h"
#include "ui/TestRecord.h"

#include <QApplication>
#include <QCheckBox>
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

// Prefix of every line PrintError writes, which sets the run's notes apart from message-box text
// on standard error.
constexpr char kProgramName[] = "tavisto";
constexpr char kQtPlatformVariable[] = "QT_QPA_PLATFORM";

struct StepBox {
    RunStep step;
    int box;
};
// TickSteps walks this table in order, so its notes on disabled boxes come out in the order fw,
// uid, wr.
constexpr StepBox kStepBoxes[] = {{RunStepFw, IDC_CHK_FW_VERSION},
                                  {RunStepUid, IDC_CHK_GET_UID},
                                  {RunStepWr, IDC_CHK_WRITE_READ}};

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

// Cuts blanks at both ends and turns inner line breaks into spaces. " A\nB " becomes "A B", and a
// field of blanks only becomes empty.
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

// --- The run itself -------------------------------------------------------

void PrintError(const std::string &text) {
    std::fprintf(stderr, "%s: %s\n", kProgramName, text.c_str());
    // Flushed at once so that a note keeps its place relative to the report when standard error
    // and standard output go to one file.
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
    // A vector in the order the reasons first occur. Each reason is matched by its text, and a
    // later port with the same text is added to that line's names.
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
    // absolutePath resolves a relative name against the working directory, so "shot.png" is
    // checked in the directory the run starts in.
    const QFileInfo file(QString::fromStdString(path));
    const QFileInfo dir(file.absolutePath());
    if (!dir.isDir()) {
        *why = "no directory " + dir.filePath().toStdString() + " for the screenshot";
        return false;
    }
    // An existing file must be writable and must not be a directory; a new file needs a writable
    // directory to be created in.
    if (file.exists() ? !file.isWritable() || file.isDir() : !dir.isWritable()) {
        *why = "the screenshot " + path + " cannot be written";
        return false;
    }
    return true;
}

std::uintmax_t TestLogSize() {
    std::error_code ec;
    // A missing or unreadable log counts as size 0, so everything the test later writes counts as
    // new.
    const std::uintmax_t size = std::filesystem::file_size(kTestLogFileName, ec);
    return ec ? 0 : size;
}

// What the test log holds from `offset` on (all of it when it has become
// shorter since); empty when it is no file that can be read.
std::string TestLogFrom(std::uintmax_t offset) {
    // Without blocking: a FIFO in the log's place must not hold the report.
    const int fd = open(kTestLogFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // fdopen takes over fd on success. When it fails, the descriptor is closed here instead.
    std::FILE *file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        if (fd >= 0)
            close(fd);
        return {};
    }
    std::string text;
    struct stat status {};
    if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode)) {
        // A log that has shrunk since its size was taken, for example one replaced by a new file,
        // is read from the start.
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
    // Walks the new text backwards one CRLF-separated record at a time. Example: "a\r\nb\r\n"
    // first yields the empty piece after the last CRLF, which has no sixth field. It then yields
    // "b", then "a".
    const std::string added = TestLogFrom(before);
    const std::string readerType = KindLogText(kind);
    std::size_t end = added.size();
    while (end > 0) {
        const std::size_t start = added.rfind("\r\n", end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 2;
        const std::string record = added.substr(from, end - from);
        // Reader type is the sixth field.
        std::size_t field = 0;
        // Skips five tabs to land on the sixth field. A record with fewer tabs leaves field at
        // npos and is passed over.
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

// Holds one run's progress. kind_ is set once a kind is chosen, and scanned_ once the startup scan
// has ended. start_, taken at construction, dates a no-test record. The request is held by
// reference and must outlive the run.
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
    std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
};

// Follows the operator's order, since each step depends on the window state the one before leaves.
// The scan enables the kind radios, and the chosen kind enables Mj, Mi and the step boxes.
int UnattendedRun::Run() {
    window_.show();
    window_.activateWindow();
    if (!window_.StartUp())
        return kExitNoTest; // the message box has told why
    if (!WaitForScanEnd())
        return NoTest("the reader scan did not end");
    scanned_ = true;
    if (request_.waitForReader) {
        // Here kExitPass only means that a reader of the kind arrived and was scanned; any other
        // status ends the run.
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

// Returns false when the loop ends without the observer having run.
bool UnattendedRun::WaitForScanEnd() {
    QEventLoop loop;
    bool ended = false;
    window_.SetScanEndedObserver([&] {
        ended = true;
        loop.quit();
    });
    // The end of the scan arrives as a queued call, so it cannot have run yet.
    loop.exec();
    // Cleared so that a later scan end does not call into this loop once it is gone;
    // WaitForArrival reuses this method for each arrival.
    window_.SetScanEndedObserver(nullptr);
    return ended;
}

// The readers already there are not tested: the next one of the kind that
// arrives is scanned for on its road, as line mode does, and selected.
int UnattendedRun::WaitForArrival() {
    const ReaderKind kind = request_.kind;
    // USB kinds arrive through PC/SC and the other kinds on serial ports; with no kind asked for,
    // both are watched.
    const bool pcsc = kind == None || kind == VarnexUsb || kind == NfcUsb;
    const bool serial = kind == None || !(kind == VarnexUsb || kind == NfcUsb);
    std::deque<ReaderPlace> arrived;
    QEventLoop loop;
    // Hands each event to the loop as a queued call, with the event copied into it. Arrivals are
    // queued in order, and any event, a removal too, wakes the loop to check.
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
    // Started only when --timeout was given; without it the wait has no limit.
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
        // Re-entered after each wake-up that brought no arrival, such as a removal.
        while (arrived.empty() && !timedOut)
            loop.exec();
        // The queue is still empty here only after the timer fired, so timeoutSeconds is set.
        // Arrivals already queued are taken first even when the time is up.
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
        // Each arrival is scanned on its own road. One that turns out to be of another kind, or of
        // no kind, is dropped and the wait goes on.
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

// Reports why and appends a no-test record under the selected kind, else the requested one. It
// saves the screenshot only once the first scan has ended.
int UnattendedRun::NoTest(const std::string &why) {
    PrintError(why);
    // A fixture's failed attempts count too.
    AppendNoTestRecord(kind_ != None ? kind_ : request_.kind, start_, why);
    if (scanned_)
        SaveScreenshot();
    return kExitNoTest;
}

bool UnattendedRun::SelectKind() {
    // With no kind asked for, the kind is the one whose radio the scan left checked.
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
    // The radio of a kind the scan did not find is disabled. For a serial kind, the ports that
    // would not open are listed as a possible reason.
    if (!radio->isEnabled()) {
        NoTest(std::string("the reader scan detected no reader of kind ") + KindOptionName(kind_));
        if (kind_ == VarnexSerial || kind_ == NfcSerial || kind_ == LegicSerial)
            ReportPortsThatWouldNotOpen();
        return false;
    }
    radio->click();
    // The click goes through the window's own handling, so its result is read back instead of
    // assumed.
    if (!radio->isChecked()) {
        NoTest(std::string("kind ") + KindOptionName(kind_) + " could not be selected");
        return false;
    }
    return true;
}

void UnattendedRun::PressKey(int key, const QString &text) {
    // Keys go to whichever widget has focus, as real typing would; with no focus widget nothing is
    // sent.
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
    // The text is read back from the boxes, so anything the window's input handling changed or
    // dropped stops the run before a test with a wrong version.
    if (mj->text().toStdString() != request_.mj || mi->text().toStdString() != request_.mi) {
        NoTest("the firmware version could not be typed: Mj shows '" + mj->text().toStdString() +
               "', Mi '" + mi->text().toStdString() + "'");
        return false;
    }
    return true;
}

// Clicks only boxes whose state differs from the request and leaves disabled ones with a note.
// Example: with fw and uid ticked and wr unticked, --steps uid clicks fw off and leaves uid and wr
// alone. Without --steps the loop stops at once, but the FW check below still runs.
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
                       RunStepName(s.step) + " to " + (wanted ? "tick" : "untick") +
                       "; its box stays as it is");
            continue;
        }
        box->click();
    }
    UntickFwWithoutVersion();
}

void UnattendedRun::UntickFwWithoutVersion() {
    QCheckBox *fw = Widget<QCheckBox>(IDC_CHK_FW_VERSION);
    // Nothing to do when a version was given, when the box is already unticked, or when the kind
    // has disabled it.
    if (request_.versionGiven || fw->checkState() != Qt::Checked || !fw->isEnabled())
        return;
    fw->click();
    PrintError("note: no --version given: FW Version is unticked");
}

int UnattendedRun::StartTestAndReport() {
    QPushButton *start = Widget<QPushButton>(IDC_START_TEST);
    if (!start->isEnabled())
        return NoTest("\"Start Test\" is not enabled");
    // Taken before the click so that AppendedRecord reads only what this test adds to the log.
    const std::uintmax_t logBefore = TestLogSize();
    start->click(); // the whole test runs inside the click, as for the operator

    std::string report = std::string("Kind: ") + KindOptionName(kind_) + "\n";
    for (const ReportField &f : kReaderFields)
        report += std::string(f.key) + ": " + FieldText(f.id) + "\n";
    // A step's result label is empty when the step was not run, and the report shows "-" for it.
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
    // The exit status comes from the Summary step's colour, not from the report text.
    return Station().stepColour[Summary] == ColourPass ? kExitPass : kExitFail;
}

void UnattendedRun::SaveScreenshot() {
    if (request_.screenshot.empty())
        return;
    // A screenshot that cannot be saved is only noted; the exit status stays as the test decided.
    if (!window_.grab().save(QString::fromStdString(request_.screenshot), "PNG"))
        PrintError("the screenshot " + request_.screenshot + " could not be saved");
}

} // namespace

// Adds the records check after the station checks and prints one formatted line per check.
// CheckExitStatus then decides the status from all of them.
int CheckStationAndReport() {
    std::vector<CheckLine> lines = CheckStation({kTestLogFileName, kTestRecordFileName});
    lines.push_back(RecordsCheck(GatherRecordsFacts(kTestRecordFileName)));
    for (const CheckLine &line : lines)
        std::printf("%s\n", FormatCheckLine(line).c_str());
    std::fflush(stdout);
    return CheckExitStatus(lines);
}

int RunUnattended(const UnattendedRequest &request) {
    std::string why;
    // Checked before the window is built, so a bad path ends the run with no scan and no record.
    if (!request.screenshot.empty() && !ScreenshotWritable(request.screenshot, &why)) {
        PrintError(why);
        return kExitNoTest;
    }
    DadevuvuDev window;
    // Installed before Run shows the window, so no message box of the startup or of the test waits
    // for an operator.
    TheDialog().SetMessageBoxHandler(AnswerMessageBox);
    UnattendedRun run(window, request);
    return run.Run();
}

int TavistoMain(int argc, char **argv) {
    // argv + (argc > 0) skips the program name. With argc 0 the vector is empty, and the window
    // mode follows.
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
        // The reason and the whole usage text go to standard error, and the run ends with the
        // no-test status.
        PrintError(line.error);
        std::fputs(UsageText().c_str(), stderr);
        return kExitNoTest;
    case ProgramMode::Run: {
        // Nobody looks at the window of a run; an explicit platform still wins.
        setenv(kQtPlatformVariable, "offscreen", 0);
        // Qt sees only the program name: the run's options are not its own.
        int qtArgc = 1;
        // argv still holds the run's options, but with qtArgc 1 Qt reads only argv[0].
        QApplication app(qtArgc, argv);
        return RunUnattended(line.run);
    }
    case ProgramMode::Window:
        break;
    }
    QApplication app(argc, argv);
    // Stored before the window is built, so the window starts in line mode.
    if (line.lineMode)
        DadevuvuDev::RememberLineMode(true);
    DadevuvuDev window;
    window.show();
    // A failed startup ends the program with status 0 without entering the event loop.
    if (!window.StartUp())
        return 0;
    return app.exec();
}
