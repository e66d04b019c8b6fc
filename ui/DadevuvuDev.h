#pragma once

#include "station/LineMode.h"
#include "station/ReaderWatch.h"
#include "station/StationState.h"
#include "ui/SingleInstance.h"
#include "ui/TemplateFont.h"

#include <QDialog>
#include <QIcon>
#include <QLabel>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QAbstractButton;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

// A result label of the Results group: when its step has a colour, the text
// stands on that colour (green PASS, red FAIL) in the default text colour.
class ResultLabel : public QLabel {
  public:
    ResultLabel(int step, QWidget *parent);

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    int step_;
};

// Tavisto's main window. Every control is bound to its record in the dialog
// layer: the station code writes the records, the window shows them, and what
// the operator does goes back into them.
class DadevuvuDev : public QDialog {
  public:
    explicit DadevuvuDev(QWidget *parent = nullptr);
    ~DadevuvuDev() override;

    // What the window does when it opens. False when another instance runs:
    // the operator has been told and the window has closed.
    bool StartUp();

    QWidget *Control(int id) const;
    const DialogBaseUnits &BaseUnits() const { return units_; }
    bool ScanThreadRunning() const;
    bool CloseRequested() const { return closeRequested_ != 0; }
    void ShowAbout();

    // Line mode: a reader plugged in is scanned for on its own road,
    // selected, and tested at once when Mj/Mi are filled; after the verdict
    // the window waits for it to leave. Turning it on starts the watchers;
    // the window's check box remembers the choice for the user.
    void SetLineMode(bool on);
    bool LineMode() const { return line_.Phase() != LinePhase::Off; }
    // What the check box remembers for the user ($XDG_CONFIG_HOME/reader-kit/
    // tavisto.conf); StartUp turns line mode on when it says so.
    static void RememberLineMode(bool on);
    QCheckBox *LineModeBox() const { return lineBox_; }
    const LineMachine &Line() const { return line_; }
    // The scan of one arrived reader's road, as line mode makes it (also for
    // tavisto --run --wait-for-reader). The kind it found when it ends.
    void ScanRoadOf(const ReaderPlace &place);
    ReaderKind RoadKind() const { return roadKind_; }
    // Told on the window thread of each line-mode step (tests).
    void SetLineObserver(std::function<void(LineStep)> observer) {
        lineObserver_ = std::move(observer);
    }
    // Told on the window thread when a scan has ended and its end-of-scan step
    // (or the close it was waiting for) has run.
    void SetScanEndedObserver(std::function<void()> observer) {
        scanEndedObserver_ = std::move(observer);
    }

  protected:
    // Escape and the close box end here: the close handling.
    void reject() override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

  private:
    void BuildControls();
    void SetTabOrder();
    void InitialiseRecords();
    void BindToDialog();
    void SyncControl(int id);
    void SyncWindowState();
    void ConnectOperatorActions();
    void ShowProgramVersion();

    void ReaderScanClicked();
    void StartReaderScanThread(std::optional<ReaderPlace> road = std::nullopt);
    void ReaderScanThread(unsigned generation, std::optional<ReaderPlace> road);
    void ScanThreadEnded(unsigned generation);
    void JoinScanThread();
    void WaitForScanThread();
    void CloseHandling();
    void MjTextChanged();

    void RunTest();
    void ReaderEventArrived(const ReaderEvent &event);
    void TakeLineStep(LineStep step);
    bool VersionReady() const;
    void StartWatchers();
    void StopWatchers();
    void RememberSteps();
    void RestoreSteps();
    bool NavigateBetweenVersionBoxes(QObject *watched, int key);

    // Runs `call` on the window thread and returns when it has run.
    void RunOnWindowThread(const std::function<void()> &call);
    void RunPendingCalls(std::unique_lock<std::mutex> &lock);

    DialogBaseUnits units_;
    QWidget *controls_[26] = {};
    QPushButton *startTest_ = nullptr;
    QPushButton *readerScan_ = nullptr;
    QLineEdit *mj_ = nullptr;
    QLineEdit *mi_ = nullptr;
    unsigned mjTextWrites_ = 0;
    QIcon icon_;
    std::unique_ptr<SingleInstance> instance_;

    QCheckBox *lineBox_ = nullptr;
    LineMachine line_;
    std::unique_ptr<ReaderWatch> pcscWatch_;
    std::unique_ptr<ReaderWatch> serialWatch_;
    bool roadScan_ = false;        // the running scan is a road scan
    bool roadScanPending_ = false; // a road scan waits for the running scan
    ReaderKind roadKind_ = None;
    int lastSteps_[kTestStepCount] = {-1, -1, -1, -1, -1};
    std::function<void(LineStep)> lineObserver_;

    std::atomic<std::uint32_t> closeRequested_{0};
    std::thread scanThread_;
    unsigned scanGeneration_ = 0;
    bool waitCursorShown_ = false;
    std::function<void()> scanEndedObserver_;

    // Calls from the scan thread waiting for the window thread.
    struct PendingCall {
        const std::function<void()> *call;
        bool done = false;
    };
    std::mutex callsMutex_;
    std::condition_variable callsChanged_;
    std::deque<PendingCall *> pendingCalls_;
    bool scanThreadDone_ = true;
    bool runningCallFromScan_ = false;
};
