/*
 * Drives the DadevuvuDev window end to end in GoogleTest, on a simulated station: PC/SC readers
 * come from PcscStation scripts and serial readers from SerialStation ports, all inside a per-test
 * temporary working directory. One QApplication serves the whole run through a global gtest
 * environment. Each fixture test redirects the working directory and the XDG and beep variables,
 * resets the station, and then calls Create or Open before it touches any control. Message boxes
 * are captured by a handler instead of being shown. Waits spin the Qt event loop until a window
 * observer fires, bounded by a 60 s guard, and the tests then check widgets, pixels, the
 * tab-separated log, the JSONL records and the beep WAV.
 */
#include "common/FixedText.h"
#include "panel/Beep.h"
#include "panel/Dialog.h"
#include "station/SerialDrivers.h"
#include "station/StationState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/JsonLines.h"
#include "tests/support/PcscStation.h"
#include "tests/support/SerialStation.h"
#include "tests/support/TempDir.h"
#include "ui/AboutDlg.h"
#include "ui/DadevuvuDev.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dlg;
using pcscsim::ReaderScript;

// Set only in the child process started by the second-instance test; SecondInstance.Child skips
// itself unless this variable is present.
constexpr char kSecondInstanceVariable[] = "KIT_WINDOW_SECOND_INSTANCE";
// When set, the fail-run test saves its screenshot of the window to the path held in this
// variable.
constexpr char kScreenshotVariable[] = "TAVISTO_SCREENSHOT";
// Each RunEventLoopUntil wait gives up after 60000 ms (60 s) and then reports false instead of
// hanging the run.
constexpr int kGuardMs = 60000;

// One application object for the whole run, gone before the process ends so
// Qt hands back what it took from the font and platform libraries.
class ApplicationEnvironment : public ::testing::Environment {
  public:
    // Runs once after all tests and destroys the QApplication while the process is still fully
    // alive.
    void TearDown() override { app_.reset(); }
    // Creates the QApplication on the first call only, and later calls find app_ set. argc and
    // argv are static because QApplication keeps references to them for as long as it lives.
    static void Ensure() {
        static int argc = 1;
        static char name[] = "window_test";
        static char *argv[] = {name, nullptr};
        if (!app_)
            app_ = std::make_unique<QApplication>(argc, argv);
    }

  private:
    // An inline static member, so no out-of-class definition is needed.
    static inline std::unique_ptr<QApplication> app_;
};

// Registered during static initialisation so the environment exists before any test runs; gtest
// takes ownership of the object and calls its TearDown at the end.
[[maybe_unused]] ::testing::Environment *const kApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

// Shared by the fixture and by the child test, which does not use the fixture.
void EnsureApplication() {
    ApplicationEnvironment::Ensure();
}

// Runs the event loop until `arm` has been told to stop it; a guard timer
// ends a wait that never would.
bool RunEventLoopUntil(const std::function<void(const std::function<void()> &)> &arm) {
    // The loop and done live on this frame, so the stop callback handed to arm must not be called
    // after this function returns; each caller clears its observer or connection right afterwards
    // for that reason.
    QEventLoop loop;
    bool done = false;
    arm([&] {
        done = true;
        loop.quit();
    });
    // If arm stopped the wait synchronously, the loop is never entered: a quit() before exec()
    // would not end a later exec(), and the wait would only end at the guard.
    if (done)
        return true;
    // A single-shot guard quits the loop without setting done, so a timeout makes the function
    // return false.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(kGuardMs);
    loop.exec();
    return done;
}

// Used in failure messages so tabs and line breaks in log lines stay visible.
std::string Hex(const std::string &s) {
    return testsupport::Hex(s);
}

// The LEGIC serial driver's info text as a narrow string; a LEGIC run's log line is expected to
// end with it in parentheses.
std::string LegicInfo() {
    return std::string(text::View(LegicSerialDriver().infoText));
}

// Card present by default; with card false the scan stops in a message box, which the
// close-during-scan test relies on.
ReaderScript CcidVarnex(bool card = true) {
    ReaderScript script = pcscsim::VarnexUsbReader("Varnex Series USB Reader");
    script.card.present = card;
    return script;
}

class WindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { EnsureApplication(); }

    // The working directory moves into work_ so the program's LogQVO.txt, tavisto-records.jsonl
    // and beep.wav all land there, and LogFile, Records and the WAV check read them back from
    // work_.
    void SetUp() override {
        previousDir_ = std::filesystem::current_path();
        std::filesystem::current_path(work_.Path());
        // Each test gets its own runtime directory, separate from every other test's.
        setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
        // The beep device writes into a WAV file in work_ instead of sounding, so the fail test
        // can measure what was played.
        const std::string beep = "file:FILE=" + (work_ / "beep.wav").string() + ",FORMAT=wav";
        setenv(kBeepDeviceVariable, beep.c_str(), 1);
        // Line mode's check box remembers its state here, not in the user's home.
        setenv("XDG_CONFIG_HOME", config_.Path().c_str(), 1);
        // Called after the environment is set up; the line-mode memory test calls it again between
        // windows.
        ResetStation();
    }

    // The window is destroyed first, while the simulated PC/SC readers it was opened on still
    // exist; only then is the working directory restored.
    void TearDown() override {
        window_.reset();
        pcsc_.reset();
        std::filesystem::current_path(previousDir_);
        // Only the beep variable is removed; the XDG variables are overwritten by the next SetUp.
        unsetenv(kBeepDeviceVariable);
    }

    // A window on a station with these USB readers (and the serial readers the
    // test has added), opened as the program opens it.
    void Create(std::vector<ReaderScript> usb) {
        // The PC/SC simulation is built before the window so the window is constructed against
        // these readers.
        pcsc_.emplace(std::move(usb));
        window_ = std::make_unique<DadevuvuDev>();
        // Every box's text and icon are recorded in order, and onBox_ runs from inside the
        // handler, which lets a test act at the moment a box would be up.
        TheDialog().SetMessageBoxHandler([this](std::u16string_view text, MessageIcon icon) {
            boxes_.push_back(text::Narrow(text));
            icons_.push_back(icon);
            if (onBox_)
                onBox_();
        });
        window_->show();
        // Makes the window active so QTest key clicks and focus changes reach its controls.
        QApplication::setActiveWindow(window_.get());
    }
    // The ASSERT in this helper only returns from Open; the calling test carries on after a failed
    // StartUp, so later checks may fail too.
    void Open(std::vector<ReaderScript> usb) {
        Create(std::move(usb));
        ASSERT_TRUE(window_->StartUp());
        WaitForScanEnd();
    }
    // Installs stop as the scan-ended observer and removes it afterwards so the callback, which
    // refers to the finished loop, cannot fire later.
    void WaitForScanEnd() {
        const bool ended = RunEventLoopUntil(
            [this](const std::function<void()> &stop) { window_->SetScanEndedObserver(stop); });
        window_->SetScanEndedObserver(nullptr);
        ASSERT_TRUE(ended) << "the scan did not end";
    }
    // Returns at once if the window is already hidden; otherwise it waits for QDialog::finished
    // and then drops that connection.
    void WaitForClose() {
        if (!window_->isVisible())
            return;
        QMetaObject::Connection c;
        const bool closed = RunEventLoopUntil([&](const std::function<void()> &stop) {
            c = QObject::connect(window_.get(), &QDialog::finished, stop);
        });
        QObject::disconnect(c);
        ASSERT_TRUE(closed) << "the window did not close";
    }

    // qobject_cast yields nullptr when the control is not a W, so a wrong type shows up as a crash
    // on first use rather than as a failed check.
    template <class W = QWidget> W *Widget(int id) {
        return qobject_cast<W *>(window_->Control(id));
    }
    QWidget *Focus() const { return window_->focusWidget(); }
    // Key by key to whichever control has the focus, as the operator types.
    void Type(const char *keys) {
        // Focus() is read again for every key, so a focus move made by the window between keys is
        // followed; "0105" thus fills Mj with 01 and Mi with 05.
        for (; *keys; ++keys)
            QTest::keyClick(Focus(), *keys);
    }
    std::string Status() { return Widget<QLabel>(IDC_STATUS)->text().toStdString(); }
    std::string LogFile() { return testsupport::ReadFile(work_ / "LogQVO.txt"); }
    // The records of tavisto-records.jsonl, each line parsed as JSON.
    std::vector<QJsonObject> Records() {
        std::vector<QJsonObject> records;
        std::string error;
        EXPECT_TRUE(testsupport::ParseJsonLines(
            testsupport::ReadFile(work_ / "tavisto-records.jsonl"), &records, &error))
            << error;
        return records;
    }
    std::string LastLogLine() {
        const std::string log = LogFile();
        // Takes the text after the last CRLF: for "H\r\nA\r\nB" it returns "B"; a log with no CRLF
        // gives an empty string.
        const std::size_t at = log.rfind("\r\n");
        return at == std::string::npos ? std::string() : log.substr(at + 2);
    }

    // Runs the window until line mode has reached `phase` (a step taken
    // there has run by then).
    bool WaitForLinePhase(LinePhase phase) {
        // Already in the phase: true without running the loop. Otherwise the phase is checked
        // after every line step, and false means the guard ran out.
        if (window_->Line().Phase() == phase)
            return true;
        const bool reached = RunEventLoopUntil([&](const std::function<void()> &stop) {
            window_->SetLineObserver([this, phase, stop](LineStep) {
                if (window_->Line().Phase() == phase)
                    stop();
            });
        });
        window_->SetLineObserver(nullptr);
        return reached;
    }
    std::string Field(int id) { return Widget<QLabel>(id)->text().toStdString(); }
    // The log's test lines (the header has no tab).
    std::size_t LogLines() {
        const std::string log = LogFile();
        std::size_t n = 0;
        // Splits on CRLF and counts the segments that hold a tab, so the header is left out.
        // "hdr\r\na\tb\r\nc\td" counts 2. An empty log is one empty segment and counts 0.
        for (std::size_t from = 0; from <= log.size();) {
            std::size_t end = log.find("\r\n", from);
            if (end == std::string::npos)
                end = log.size();
            n += log.substr(from, end - from).find('\t') != std::string::npos;
            from = end + 2;
        }
        return n;
    }

    // The window as drawn, with the pixel colours of one control's area.
    QImage Grab() { return window_->grab().toImage(); }
    // Geometry is relative to the control's parent, so it matches pixels in Grab only while the
    // control sits directly in the window.
    QRect Area(int id) { return window_->Control(id)->geometry(); }

    testsupport::TempDir work_{"window-work"};
    testsupport::TempDir runtime_{"window-runtime"};
    testsupport::TempDir config_{"window-config"};
    std::filesystem::path previousDir_;
    testsupport::SerialStation serial_;
    // Optional because the scripts are known only when Create is called; serial_ lives for the
    // whole test so ports can be added before Open.
    std::optional<testsupport::PcscStation> pcsc_;
    std::unique_ptr<DadevuvuDev> window_;
    std::vector<std::string> boxes_;
    std::vector<MessageIcon> icons_;
    // Empty unless a test sets it; called for each message box after it is recorded.
    std::function<void()> onBox_;
};

// Counts the pixels of `area` within `tolerance` of `colour` in each channel
// (text is drawn with smoothed edges).
int CountPixels(const QImage &image, const QRect &area, QColor colour, int tolerance = 0) {
    // QRect's right() and bottom() are inclusive, so all width×height pixels are visited;
    // tolerance 0 matches the colour exactly.
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += std::abs(c.red() - colour.red()) <= tolerance &&
                 std::abs(c.green() - colour.green()) <= tolerance &&
                 std::abs(c.blue() - colour.blue()) <= tolerance;
        }
    }
    return n;
}

TEST_F(WindowTest, OpensWithItsCaptionTemplateLayoutAndFont) {
    Open({CcidVarnex()});
    EXPECT_EQ(window_->windowTitle().toStdString(), "Tavisto V1.9");
    EXPECT_EQ(text::Narrow(text::View(Station().programVersionText)), "Tavisto V1.9");
    // Tahoma metrics from fonts-wine: Windows' base units for the template.
    EXPECT_EQ(window_->BaseUnits().x, 6);
    EXPECT_EQ(window_->BaseUnits().y, 13);
    EXPECT_EQ(window_->size(), QSize(371, 427));
    struct Place {
        int id, x, y, w, h;
    } places[] = {{IDC_START_TEST, 266, 104, 86, 33},   {IDC_MJ, 288, 49, 20, 20},
                  {IDC_STATUS, 0, 388, 159, 18},        {IDC_PSN_DEC, 245, 410, 126, 18},
                  {IDC_RES_SUMMARY, 222, 340, 110, 15}, {IDC_RADIO_LEGIC_SERIAL, 41, 154, 192, 16}};
    // The control id is streamed so a failure names the control whose place differs.
    for (const Place &p : places)
        EXPECT_EQ(Area(p.id), QRect(p.x, p.y, p.w, p.h)) << p.id;
    EXPECT_EQ(Widget<QCheckBox>(IDC_CHK_WRITE_READ)->text().toStdString(),
              " Write && Read (MIFARE UL Only)");
    EXPECT_EQ(Widget<QLineEdit>(IDC_MJ)->maxLength(), 2);
    EXPECT_FALSE(window_->windowIcon().isNull());
}

TEST_F(WindowTest, ScanFindingAVarnexUsbReaderSelectsIt) {
    Open({CcidVarnex()});
    EXPECT_TRUE(Widget<QRadioButton>(IDC_RADIO_VARNEX_USB)->isEnabled());
    EXPECT_TRUE(Widget<QRadioButton>(IDC_RADIO_VARNEX_USB)->isChecked());
    // With only a Varnex USB reader present, every other reader choice stays disabled.
    for (int id :
         {IDC_RADIO_VARNEX_SERIAL, IDC_RADIO_NFC_USB, IDC_RADIO_NFC_SERIAL, IDC_RADIO_LEGIC_SERIAL})
        EXPECT_FALSE(Widget(id)->isEnabled()) << id;
    EXPECT_TRUE(Widget<QPushButton>(IDC_START_TEST)->isDefault());
    EXPECT_TRUE(Widget(IDC_START_TEST)->isEnabled());
    EXPECT_EQ(Focus(), Widget(IDC_MJ));
    EXPECT_EQ(Status(), " Ready");
    EXPECT_EQ(Widget<QLabel>(IDC_READER_NAME)->text().toStdString(), " Varnex Series - USB");
    EXPECT_EQ(Widget<QLabel>(IDC_PSN_HEX)->text().toStdString(), " PSN (hex): 12AB34CD");
    EXPECT_EQ(Widget<QLabel>(IDC_PORT)->text().toStdString(), "CCID");
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(WindowTest, ScanFindingVarnexUsbAndLegicSelectsVarnexUsbAndLegicRunsToo) {
    serial_.AddLegic(2);
    Open({CcidVarnex()});
    for (int id : {IDC_RADIO_VARNEX_USB, IDC_RADIO_VARNEX_SERIAL, IDC_RADIO_NFC_USB,
                   IDC_RADIO_NFC_SERIAL, IDC_RADIO_LEGIC_SERIAL}) {
        // Both the USB reader and the LEGIC module on COM2 are found, but only the USB reader is
        // selected.
        const bool found = id == IDC_RADIO_VARNEX_USB || id == IDC_RADIO_LEGIC_SERIAL;
        EXPECT_EQ(Widget(id)->isEnabled(), found) << id;
        EXPECT_EQ(Widget<QRadioButton>(id)->isChecked(), id == IDC_RADIO_VARNEX_USB) << id;
    }
    EXPECT_EQ(Focus(), Widget(IDC_MJ));

    // Choosing LEGIC disables the version boxes and the other steps, shows no PSN and leaves Get
    // UID partly checked.
    Widget<QRadioButton>(IDC_RADIO_LEGIC_SERIAL)->click();
    for (int id : {IDC_MJ, IDC_MI, IDC_CHK_FW_VERSION, IDC_CHK_GET_UID, IDC_CHK_WRITE_READ})
        EXPECT_FALSE(Widget(id)->isEnabled()) << id;
    EXPECT_TRUE(Widget(IDC_CHK_CONNECT_CARD)->isEnabled());
    EXPECT_EQ(Widget<QLabel>(IDC_PSN_HEX)->text().toStdString(), " - NA -");
    EXPECT_EQ(Widget<QLabel>(IDC_PSN_DEC)->text().toStdString(), " - NA -");
    EXPECT_EQ(Widget<QLabel>(IDC_PORT)->text().toStdString(), " COM2: 115200-8-N-1");
    EXPECT_FALSE(Widget<QRadioButton>(IDC_RADIO_VARNEX_USB)->isChecked());
    EXPECT_TRUE(Widget<QRadioButton>(IDC_RADIO_LEGIC_SERIAL)->isChecked());
    EXPECT_EQ(Widget<QCheckBox>(IDC_CHK_GET_UID)->checkState(), Qt::PartiallyChecked);

    // A LEGIC run logs no PSN and the module's identity.
    Widget<QPushButton>(IDC_START_TEST)->click();
    // The colour is checked right after the click, so the run completes within the click on the
    // window's thread.
    EXPECT_EQ(Station().stepColour[Summary], ColourPass);
    const std::string line = LastLogLine();
    // Each empty PSN field is logged as "- NA -" padded by three blanks on each side.
    const std::string na = "   - NA -   ";
    EXPECT_NE(line.find("\t" + na + " /" + na + "\t"), std::string::npos) << Hex(line);
    const std::string info(LegicInfo());
    ASSERT_FALSE(info.empty());
    EXPECT_TRUE(line.ends_with("\tLegic - Serial (" + info + ")")) << Hex(line);
    EXPECT_FALSE(Widget(IDC_MJ)->isEnabled());
    EXPECT_TRUE(Widget(IDC_START_TEST)->isEnabled());
    EXPECT_TRUE(Widget(IDC_RADIO_LEGIC_SERIAL)->isEnabled());
    EXPECT_TRUE(Widget(IDC_RADIO_VARNEX_USB)->isEnabled());

    // Going back to the USB reader re-enables the version boxes and fully checks Get UID again.
    Widget<QRadioButton>(IDC_RADIO_VARNEX_USB)->click();
    EXPECT_TRUE(Widget(IDC_MJ)->isEnabled());
    EXPECT_TRUE(Widget(IDC_MI)->isEnabled());
    EXPECT_EQ(Widget<QCheckBox>(IDC_CHK_GET_UID)->checkState(), Qt::Checked);
    EXPECT_FALSE(Widget<QRadioButton>(IDC_RADIO_LEGIC_SERIAL)->isChecked());

    // The run writes Mj back even when it already holds two digits, and that
    // write moves the focus on to Mi. With the USB reader gone nothing selects
    // it again, and with a LEGIC module found the end of the run leaves the
    // focus where the write put it.
    Widget<QCheckBox>(IDC_CHK_FW_VERSION)->click();
    Type("01");
    ASSERT_EQ(Focus(), Widget(IDC_MI));
    // Removes the first scripted USB reader, so the next run finds it gone and fails.
    pcsc_->SetGone(0);
    QTest::mouseClick(Widget(IDC_START_TEST), Qt::LeftButton);
    EXPECT_EQ(Station().stepColour[Summary], ColourFail);
    EXPECT_EQ(Widget<QLineEdit>(IDC_MI)->text().toStdString(), "00");
    EXPECT_EQ(Focus(), Widget(IDC_MI));
}

TEST_F(WindowTest, SerialReadersRunThroughTheWindow) {
    serial_.AddVarnex(4, 9600);
    serial_.AddNfc(6, 115200);
    // Only a reader the program does not know is on PC/SC, so the serial Varnex on COM4 is
    // selected by the scan.
    Open({pcscsim::ForeignReader()});
    ASSERT_TRUE(Widget<QRadioButton>(IDC_RADIO_VARNEX_SERIAL)->isChecked());
    struct Case {
        ReaderKind kind;
        const char *port, *version, *logTail;
    } cases[] = {
        {NfcSerial, " COM6: 115200-8-N-1", "0102",
         "\t 1A2B3C4D(h) / 0439041101(d)\t01.02\tPASS\tNFC - Serial"},
        {VarnexSerial, " COM4: 9600-8-N-1", "0105",
         "\t 00A1B2C3(h) / 0010597059(d)\t01.05\tPASS\tVarnex Series - Serial"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(KindLogText(c.kind));
        // The reader is selected and both version boxes cleared, so typing starts in Mj for each
        // case.
        Widget<QRadioButton>(RadioOf(c.kind))->click();
        Widget<QLineEdit>(IDC_MJ)->clear();
        Widget<QLineEdit>(IDC_MI)->clear();
        EXPECT_EQ(Widget<QLabel>(IDC_PORT)->text().toStdString(), c.port);
        EXPECT_EQ(Focus(), Widget(IDC_MJ));
        Type(c.version);
        // Return sends the keyboard run through the default Start Test button.
        QTest::keyClick(Focus(), Qt::Key_Return);
        EXPECT_EQ(Station().stepColour[Summary], ColourPass);
        EXPECT_TRUE(LastLogLine().ends_with(c.logTail)) << Hex(LastLogLine());
    }
}

TEST_F(WindowTest, ScanFindingNothingLeavesOnlyReaderScan) {
    Open({pcscsim::ForeignReader()});
    // With no reader found, only Reader Scan and the line-mode check box accept clicks.
    for (QWidget *w : window_->findChildren<QAbstractButton *>())
        EXPECT_EQ(w->isEnabled(), w == Widget(IDC_READER_SCAN) || w == window_->LineModeBox())
            << w->objectName().toStdString();
    EXPECT_FALSE(Widget(IDC_MJ)->isEnabled());
    EXPECT_FALSE(Widget(IDC_MI)->isEnabled());
    EXPECT_EQ(Focus(), Widget(IDC_READER_SCAN));
    EXPECT_TRUE(Widget<QPushButton>(IDC_READER_SCAN)->isDefault());
    EXPECT_FALSE(Widget<QPushButton>(IDC_START_TEST)->isDefault());
    // This status text ends with a newline, and the comparison keeps it.
    EXPECT_EQ(Status(), " Readers not detected\n");

    // Enter scans again.
    QTest::keyClick(Focus(), Qt::Key_Return);
    EXPECT_FALSE(Widget(IDC_READER_SCAN)->isEnabled());
    WaitForScanEnd();
    EXPECT_EQ(Focus(), Widget(IDC_READER_SCAN));
}

TEST_F(WindowTest, CloseRightAfterReaderScanWaitsForTheScanThread) {
    Open({CcidVarnex()});
    Widget<QPushButton>(IDC_READER_SCAN)->click();
    // On the window thread, before the new scan thread has had a chance to run.
    window_->close();
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(window_->CloseRequested());
    EXPECT_EQ(Station().scanState.load(), StopRequested);
    WaitForClose();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_FALSE(window_->ScanThreadRunning());
}

TEST_F(WindowTest, CloseDuringAScanWaitsForTheScanToStop) {
    // A CCID reader without a card holds the scan in its message box: the
    // operator closes the window while the box is up.
    serial_.AddNfc(1, 9600);
    Create({CcidVarnex(false)});
    bool visibleAfterClose = false;
    bool scanRunningAtClose = false;
    // Runs while the card box holds the scan: it closes the window, sends Escape, and records
    // whether the window and the scan thread were still up at that point.
    onBox_ = [&] {
        window_->close();
        QTest::keyClick(window_.get(), Qt::Key_Escape);
        visibleAfterClose = window_->isVisible();
        scanRunningAtClose = window_->ScanThreadRunning();
    };
    ASSERT_TRUE(window_->StartUp());
    WaitForClose();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(visibleAfterClose);
    // Both values true show that the close waited for the running scan instead of ending it
    // outright.
    EXPECT_TRUE(scanRunningAtClose);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_FALSE(window_->ScanThreadRunning());
    // The sweep after the PC/SC half stopped before its first port.
    EXPECT_TRUE(serial_.Reader(1).Commands().empty());
}

TEST_F(WindowTest, CloseDuringAParallelSweepStopsEveryPortAtItsNextProbe) {
    const unsigned coms[] = {1, 2, 3};
    for (unsigned com : coms)
        serial_.AddSilentPort(com);
    Create({CcidVarnex()});
    // Once every port waits in its first probe, the operator closes the window.
    std::jthread closer([&] {
        for (unsigned com : coms)
            serial_.Reader(com).WaitForReceived(1, std::chrono::seconds(30));
        QMetaObject::invokeMethod(
            window_.get(), [this] { window_->close(); }, Qt::QueuedConnection);
    });
    ASSERT_TRUE(window_->StartUp());
    WaitForClose();
    // Joined before the checks so the closer has finished with the ports and the window.
    closer.join();
    EXPECT_FALSE(window_->ScanThreadRunning());
    for (unsigned com : coms) {
        // Each port received exactly one piece at 9600 baud, so no port was probed again after the
        // close.
        const std::vector<serialsim::ReceivedPiece> received = serial_.Reader(com).ReceivedByRate();
        ASSERT_EQ(received.size(), 1u) << "COM" << com;
        EXPECT_EQ(received[0].baudRate, 9600u) << "COM" << com;
    }
}

TEST_F(WindowTest, VersionBoxesTakeTwoDigitsAndPassTheCaretOn) {
    Open({CcidVarnex()});
    QLineEdit *mj = Widget<QLineEdit>(IDC_MJ);
    QLineEdit *mi = Widget<QLineEdit>(IDC_MI);
    ASSERT_EQ(Focus(), mj);

    // The non-digit a is rejected and only 1 is kept.
    QTest::keyClicks(mj, "a1");
    EXPECT_EQ(mj->text().toStdString(), "1");
    EXPECT_EQ(Focus(), mj);
    QTest::keyClick(Focus(), Qt::Key_Right); // one digit: stays
    EXPECT_EQ(Focus(), mj);
    QTest::keyClicks(Focus(), "2");
    EXPECT_EQ(Focus(), mi) << "two digits move on to Mi";
    EXPECT_EQ(TheDialog().Text(IDC_MJ), u"12");

    // Backspace in an empty Mi moves back to Mj with the caret after its digits.
    QTest::keyClick(Focus(), Qt::Key_Backspace); // empty Mi
    EXPECT_EQ(Focus(), mj);
    EXPECT_EQ(mj->cursorPosition(), 2) << "the caret stands after Mj's digits";
    QTest::keyClick(Focus(), Qt::Key_Right);
    EXPECT_EQ(Focus(), mi);

    // Mi keeps two digits, so the 5 is dropped.
    QTest::keyClicks(Focus(), "345");
    EXPECT_EQ(mi->text().toStdString(), "34");
    QTest::keyClick(Focus(), Qt::Key_Left); // caret between the digits
    EXPECT_EQ(Focus(), mi);
    QTest::keyClick(Focus(), Qt::Key_Left); // before the first digit
    EXPECT_EQ(Focus(), mj);

    QTest::keyClick(mj, Qt::Key_Home);
    // Delete with the caret before Mj's digits stays in Mj and removes the first digit, leaving
    // "2".
    QTest::keyClick(mj, Qt::Key_Delete); // caret before the digits: stays, deletes
    EXPECT_EQ(Focus(), mj);
    EXPECT_EQ(mj->text().toStdString(), "2");
    QTest::keyClick(mj, Qt::Key_Backspace);
    QTest::keyClick(mj, Qt::Key_Backspace);
    // Delete in an already empty Mj moves on to Mi.
    QTest::keyClick(mj, Qt::Key_Delete); // empty Mj
    EXPECT_EQ(Focus(), mi);

    // Backspace that empties Mi moves on as the key comes up.
    mi->setText("7");
    mi->end(false);
    QTest::keyClick(mi, Qt::Key_Backspace);
    EXPECT_EQ(Focus(), mj);
}

TEST_F(WindowTest, FailRunShowsRedAndGreenLabelsAndTheNextSelectionBlanksThem) {
    ReaderScript varnex = CcidVarnex();
    // The reader reports firmware 01.05 while 02.07 is typed below, so only the version step and
    // the summary fail.
    varnex.fwMajor = 0x01;
    varnex.fwMinor = 0x05;
    Open({varnex, pcscsim::NfcUsbReader()});
    Widget<QCheckBox>(IDC_CHK_WRITE_READ)->click();
    Type("0207"); // expects 02.07: the version step fails
    QTest::keyClick(Focus(), Qt::Key_Return);

    const QColor red(255, 0, 0), green(0, 255, 0);
    const QColor text = window_->palette().color(QPalette::WindowText);
    const QImage shot = Grab();
    struct Label {
        int id;
        bool pass;
    } labels[] = {{IDC_RES_FW_VERSION, false},
                  {IDC_RES_CONNECT_CARD, true},
                  {IDC_RES_GET_UID, true},
                  {IDC_RES_WRITE_READ, true},
                  {IDC_RES_SUMMARY, false}};
    for (const Label &l : labels) {
        SCOPED_TRACE(l.id);
        const QRect area = Area(l.id);
        EXPECT_EQ(Widget<QLabel>(l.id)->text().toStdString(),
                  text::Narrow(l.pass ? kPassText : kFailText));
        // The blanks before the word stand on the step's colour ...
        EXPECT_EQ(shot.pixelColor(area.left() + 6, area.center().y()), l.pass ? green : red);
        EXPECT_EQ(CountPixels(shot, area, l.pass ? red : green), 0);
        // ... and the word is drawn in the default text colour.
        const QRect word(area.left() + 30, area.top() + 2, 60, area.height() - 4);
        EXPECT_GT(CountPixels(shot, word, text, 64), 10);
    }
    EXPECT_EQ(Status(), " UID: 04A1B2C3D4E5F6");
    EXPECT_EQ(Focus(), Widget(IDC_MJ));
    EXPECT_TRUE(Widget(IDC_START_TEST)->isEnabled());
    EXPECT_EQ(Widget<QLineEdit>(IDC_MJ)->text().toStdString(), "02");
    // The log line is compared from the PSN on, since the text before it is not fixed here.
    EXPECT_EQ(LastLogLine().substr(LastLogLine().find("\t 12AB34CD(h)")),
              "\t 12AB34CD(h) / 0313210061(d)\t01.05\tFAIL\tVarnex Series - USB (CCID)")
        << Hex(LastLogLine());
    // One FAIL pattern: 300 ms of 16-bit mono samples after the header.
    const std::size_t wav = testsupport::ReadFile(work_ / "beep.wav").size();
    EXPECT_GE(wav, 28800u);
    EXPECT_LT(wav, 28800u + 100);

    if (const char *path = std::getenv(kScreenshotVariable)) {
        EXPECT_TRUE(window_->grab().save(QString::fromUtf8(path)));
    }

    // Selecting another reader blanks every result label and clears its colours.
    Widget<QRadioButton>(IDC_RADIO_NFC_USB)->click();
    const QImage after = Grab();
    for (const Label &l : labels) {
        EXPECT_EQ(CountPixels(after, Area(l.id), red), 0) << l.id;
        EXPECT_EQ(CountPixels(after, Area(l.id), green), 0) << l.id;
        EXPECT_EQ(Widget<QLabel>(l.id)->text().toStdString(), text::Narrow(kBlankResultText));
    }
    EXPECT_EQ(Widget<QLabel>(IDC_READER_NAME)->text().toStdString(), " NFC - USB");
}

TEST_F(WindowTest, PassRunFromTheKeyboardAlone) {
    Open({pcscsim::NfcUsbReader()});
    // No click is used: the typed version moves the focus along and Return starts the run.
    Type("0105");
    QTest::keyClick(Focus(), Qt::Key_Return);
    EXPECT_EQ(Station().stepColour[Summary], ColourPass);
    EXPECT_EQ(Widget<QLabel>(IDC_RES_SUMMARY)->text().toStdString(), text::Narrow(kPassText));
    EXPECT_EQ(Focus(), Widget(IDC_MJ));
    EXPECT_TRUE(LastLogLine().ends_with("\t01.05\tPASS\tNFC - USB")) << Hex(LastLogLine());
    // The run restores the normal cursor when it ends.
    EXPECT_FALSE(QApplication::overrideCursor());
    const std::vector<QJsonObject> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["summary"].toString(), "PASS");
    EXPECT_EQ(records[0]["firmwareExpected"].toString(), "01.05");
    // The record carries the same line that was written to the log file.
    EXPECT_EQ(records[0]["log"].toObject()["line"].toString().toStdString(), LastLogLine());
}

TEST_F(WindowTest, VarnexUsbReaderGoneAtStartTestIsLoggedAsFail) {
    Open({CcidVarnex()});
    pcsc_->SetGone(0);
    Widget<QPushButton>(IDC_START_TEST)->click();
    EXPECT_EQ(Station().stepColour[Summary], ColourFail);
    EXPECT_EQ(Widget<QLabel>(IDC_RES_SUMMARY)->text().toStdString(), text::Narrow(kFailText));
    const std::string line = LastLogLine();
    // With the reader gone, the PSN fields are empty and the firmware read is 00.00.
    EXPECT_NE(line.find("\t(h) /(d)\t00.00\tFAIL\tVarnex Series - USB"), std::string::npos)
        << Hex(line);
    EXPECT_TRUE(line.ends_with("Varnex Series - USB")) << Hex(line);
    EXPECT_TRUE(Widget(IDC_START_TEST)->isEnabled());
    // The record knows no reader.
    const std::vector<QJsonObject> records = Records();
    ASSERT_EQ(records.size(), 1u);
    // Every reader-derived field of the record is null, while the kind and summary are still
    // filled in.
    for (const char *field : {"reader", "port", "psnHex", "psnDec", "firmwareRead", "uid"})
        EXPECT_TRUE(records[0][field].isNull()) << field;
    EXPECT_EQ(records[0]["kind"].toString(), "varnex-usb");
    EXPECT_EQ(records[0]["summary"].toString(), "FAIL");
    EXPECT_EQ(records[0]["log"].toObject()["line"].toString().toStdString(), line);
}

TEST_F(WindowTest, UnwritableTestLogIsReportedAndTheWindowIsReadyAgain) {
    Open({pcscsim::NfcUsbReader()});
    // A directory in place of the log file makes the log write fail with the system's "Is a
    // directory" reason.
    std::filesystem::create_directory(work_ / "LogQVO.txt");
    Widget<QPushButton>(IDC_START_TEST)->click();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_NE(boxes_[0].find((work_ / "LogQVO.txt").string()), std::string::npos) << boxes_[0];
    EXPECT_NE(boxes_[0].find("Is a directory"), std::string::npos) << boxes_[0];
    EXPECT_EQ(icons_[0], MessageIcon::Error);
    EXPECT_TRUE(Widget(IDC_START_TEST)->isEnabled());
    EXPECT_TRUE(Widget(IDC_READER_SCAN)->isEnabled());
    EXPECT_EQ(Focus(), Widget(IDC_MJ));
    EXPECT_FALSE(QApplication::overrideCursor());
}

TEST_F(WindowTest, UnwritableRecordFileIsReportedAndTheWindowIsReadyAgain) {
    Open({pcscsim::NfcUsbReader()});
    // Here the record write fails while the log line is still written, as checked below.
    std::filesystem::create_directory(work_ / "tavisto-records.jsonl");
    Widget<QPushButton>(IDC_START_TEST)->click();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_NE(boxes_[0].find("The test record could not be written to " +
                             (work_ / "tavisto-records.jsonl").string() + ": Is a directory."),
              std::string::npos)
        << boxes_[0];
    EXPECT_EQ(icons_[0], MessageIcon::Error);
    EXPECT_TRUE(LastLogLine().ends_with("\tNFC - USB")) << Hex(LastLogLine());
    EXPECT_TRUE(Widget(IDC_START_TEST)->isEnabled());
    EXPECT_EQ(Focus(), Widget(IDC_MJ));
}

// Line mode: readers plugged in one after another are each tested without a
// click; the second waits for the first to be pulled out.
TEST_F(WindowTest, LineModeTestsEachReaderPluggedInAndClearsItWhenPulledOut) {
    // Starts with no reader so line mode begins waiting; the typed version is used for every
    // reader that follows.
    Open({pcscsim::ForeignReader()});
    EXPECT_EQ(Status(), " Readers not detected\n");
    window_->LineModeBox()->click();
    ASSERT_TRUE(window_->LineMode());
    // Waiting for the first reader, the version can be typed already.
    Widget<QLineEdit>(IDC_MJ)->setFocus();
    Type("0105");
    EXPECT_EQ(Widget<QLineEdit>(IDC_MI)->text().toStdString(), "05");

    // Plugged in after line mode is on; the window finds and tests it without a scan click.
    serial_.AddVarnex(3, 9600);
    ASSERT_TRUE(WaitForLinePhase(LinePhase::Scanning));
    // Plugged in while the first is on its way: it waits.
    serial_.AddNfc(4, 115200, {.versionMajor = '1', .versionMinor = '5'});
    ASSERT_TRUE(WaitForLinePhase(LinePhase::AwaitingLeave));
    EXPECT_EQ(window_->Line().Current().name, "COM3");
    EXPECT_EQ(window_->Line().Queued(), 1u);
    EXPECT_TRUE(Widget<QRadioButton>(IDC_RADIO_VARNEX_SERIAL)->isChecked());
    EXPECT_EQ(Field(IDC_RES_SUMMARY), text::Narrow(kPassText));
    EXPECT_EQ(Field(IDC_PORT), " COM3: 9600-8-N-1");
    // Exactly one log line so far: the queued NFC reader has not been tested yet.
    ASSERT_EQ(LogLines(), 1u) << LogFile();
    EXPECT_NE(LastLogLine().find("\t01.05\tPASS\tVarnex Series - Serial"), std::string::npos)
        << LastLogLine();

    // Pulled out: its fields go, and the second reader's turn comes.
    serial_.Reader(3).Vanish();
    ASSERT_TRUE(WaitForLinePhase(LinePhase::Scanning));
    EXPECT_EQ(window_->Line().Current().name, "COM4");
    ASSERT_TRUE(WaitForLinePhase(LinePhase::AwaitingLeave));
    EXPECT_TRUE(Widget<QRadioButton>(IDC_RADIO_NFC_SERIAL)->isChecked());
    EXPECT_EQ(Field(IDC_PORT), " COM4: 115200-8-N-1");
    ASSERT_EQ(LogLines(), 2u);
    EXPECT_NE(LastLogLine().find("\t01.05\tPASS\tNFC - Serial"), std::string::npos)
        << LastLogLine();
    const std::vector<QJsonObject> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["kind"].toString().toStdString(), "varnex-serial");
    EXPECT_EQ(records[1]["kind"].toString().toStdString(), "nfc-serial");

    serial_.Reader(4).Vanish();
    // With both readers gone the window waits again; the reader fields are emptied but Mj keeps
    // the typed version.
    ASSERT_TRUE(WaitForLinePhase(LinePhase::Ready));
    EXPECT_EQ(Status(), " Waiting for a reader");
    for (int id : {IDC_READER_NAME, IDC_VERSION, IDC_PSN_HEX, IDC_PSN_DEC, IDC_PORT})
        EXPECT_EQ(Field(id), "") << id;
    EXPECT_EQ(Field(IDC_RES_SUMMARY), text::Narrow(kBlankResultText));
    EXPECT_FALSE(Widget(IDC_START_TEST)->isEnabled());
    EXPECT_FALSE(Widget<QRadioButton>(IDC_RADIO_NFC_SERIAL)->isChecked());
    EXPECT_EQ(Widget<QLineEdit>(IDC_MJ)->text().toStdString(), "01");
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(WindowTest, LineModeWithoutAVersionSelectsTheReaderForTheOperator) {
    Open({pcscsim::ForeignReader()});
    // Line mode on without a version typed, so a found reader is only selected, not tested.
    window_->SetLineMode(true);
    serial_.AddVarnex(5, 115200);
    ASSERT_TRUE(WaitForLinePhase(LinePhase::Selected));
    EXPECT_TRUE(Widget<QRadioButton>(IDC_RADIO_VARNEX_SERIAL)->isChecked());
    EXPECT_TRUE(Widget(IDC_START_TEST)->isEnabled());
    EXPECT_EQ(Status(), " Ready");
    EXPECT_EQ(LogFile(), "");
    // The operator types the version and starts the test; then the window
    // waits for the reader to leave.
    Widget<QLineEdit>(IDC_MJ)->setFocus();
    Type("0105");
    QTest::keyClick(Focus(), Qt::Key_Return);
    // The Return runs the test synchronously, so the phase has already moved to waiting for the
    // reader to leave.
    EXPECT_EQ(window_->Line().Phase(), LinePhase::AwaitingLeave);
    EXPECT_EQ(LogLines(), 1u) << LogFile();
}

TEST_F(WindowTest, ReaderPulledOutDuringItsTestFailsWithTheReason) {
    Open({pcscsim::ForeignReader()});
    window_->SetLineMode(true);
    Widget<QLineEdit>(IDC_MJ)->setFocus();
    Type("0105");
    // The fault makes the reader vanish during the test, so line mode passes through Testing and
    // then returns to Ready.
    serial_.AddVarnex(3, 9600).AddFault(serialsim::Fault::VanishInstead("GetUid"));
    ASSERT_TRUE(WaitForLinePhase(LinePhase::Testing));
    ASSERT_TRUE(WaitForLinePhase(LinePhase::Ready));
    EXPECT_EQ(Status(), " Pulled out during the test: FAIL");
    EXPECT_EQ(Field(IDC_RES_SUMMARY), text::Narrow(kFailText));
    // The port field is emptied because the reader has gone, but the FAIL result stays shown.
    EXPECT_EQ(Field(IDC_PORT), "");
    ASSERT_EQ(LogLines(), 1u) << LogFile();
    EXPECT_NE(LastLogLine().find("\tFAIL\tVarnex Series - Serial"), std::string::npos)
        << LastLogLine();
}

TEST_F(WindowTest, LineModeIsRememberedAndOffLeavesTheFlowAsItWas) {
    Open({pcscsim::ForeignReader()});
    // The check box's state is stored under the per-test XDG_CONFIG_HOME, which survives resetting
    // the window and the station within this test.
    window_->LineModeBox()->click();
    window_.reset();
    ResetStation();
    Open({pcscsim::ForeignReader()});
    EXPECT_TRUE(window_->LineMode());
    EXPECT_TRUE(window_->LineModeBox()->isChecked());
    window_->LineModeBox()->click();
    EXPECT_FALSE(window_->LineMode());
    // Off: a reader plugged in waits for a scan, as it always did.
    serial_.AddNfc(2, 9600);
    window_.reset();
    ResetStation();
    Open({pcscsim::ForeignReader()});
    EXPECT_FALSE(window_->LineMode());
    EXPECT_TRUE(Widget<QRadioButton>(IDC_RADIO_NFC_SERIAL)->isChecked());
}

TEST_F(WindowTest, AboutBoxShowsTheProgramVersion) {
    Open({CcidVarnex()});
    std::string shown;
    // A zero-delay timer fires inside the About box's modal loop once F1 has opened it; it reads
    // the version and title and accepts the box. If no About box is modal, shown stays empty and
    // the check fails.
    QTimer::singleShot(0, [&] {
        auto *about = dynamic_cast<CAboutDlg *>(QApplication::activeModalWidget());
        if (!about)
            return;
        shown =
            about->VersionText()->text().toStdString() + "|" + about->windowTitle().toStdString();
        about->accept();
    });
    QTest::keyClick(Focus(), Qt::Key_F1);
    EXPECT_EQ(shown, "Tavisto V1.9|About Tavisto");
    EXPECT_TRUE(window_->isVisible());
}

TEST_F(WindowTest, SecondInstanceIsTurnedAwayAndLeavesTheFirstAlone) {
    Open({CcidVarnex()});
    // Runs this same test binary again, limited to SecondInstance.Child and with the marker
    // variable set, while this window is still open; the child's stdout is captured for the
    // checks.
    const testsupport::ChildResult child =
        testsupport::RunChild({.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                        "--gtest_filter=SecondInstance.Child"},
                               .env = {std::string(kSecondInstanceVariable) + "=1"},
                               .errors = testsupport::ErrorOutput::Inherited});
    ASSERT_TRUE(child.started) << child.err;
    const std::string &output = child.out;
    EXPECT_EQ(child.status, 0) << output;
    EXPECT_NE(output.find("BOX[error]: Already an instance of Tavisto is running!\n"),
              std::string::npos)
        << output;
    // The child's StartUp failed and its window never became visible.
    EXPECT_NE(output.find("STARTED: 0, VISIBLE: 0\n"), std::string::npos) << output;

    // The first window is unaffected: still visible, ready and without any message box.
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(Status(), " Ready");
    EXPECT_TRUE(Widget(IDC_START_TEST)->isEnabled());
    EXPECT_TRUE(boxes_.empty());
}

// The second program of the test above: runs only when that test starts it.
TEST(SecondInstance, Child) {
    // Skipped in a normal run so the child's window is created only in the child process.
    if (!std::getenv(kSecondInstanceVariable))
        GTEST_SKIP() << "started by SecondInstanceIsTurnedAwayAndLeavesTheFirstAlone";
    EnsureApplication();
    ResetStation();
    DadevuvuDev window;
    // Boxes go to stdout in a fixed format, which the parent searches for.
    TheDialog().SetMessageBoxHandler([](std::u16string_view text, MessageIcon icon) {
        std::printf("BOX[%s]: %s\n", icon == MessageIcon::Error ? "error" : "other",
                    text::Narrow(text).c_str());
    });
    window.show();
    const bool started = window.StartUp();
    std::printf("STARTED: %d, VISIBLE: %d\n", started, window.isVisible());
    // Flushed so everything printed reaches the parent's capture before the process ends.
    std::fflush(stdout);
    EXPECT_FALSE(window.ScanThreadRunning());
}

} // namespace
