#pragma once

#include <chrono>
#include <deque>
#include <string>

// Line mode: readers are tested as they are plugged in, one after another.
// What the window does with each arrival and departure is decided here,
// without Qt and without devices, so the decisions can be tested as tables.
//
//   Ready --arrival--> Scanning --found, version filled--> Testing
//     ^                   |  \--found, Mj/Mi empty--> Selected --Start Test--> Testing
//     |                   \--nothing found--> Ready              |
//     |                                                          v
//     +----------- the reader leaves (fields cleared) ------ AwaitingLeave
//
// An arrival while another reader is on its way waits in a queue and gets
// its turn when the window is Ready again. Times are the watcher's: a reader
// that left before its test ended left during the test.

// The road a reader comes by, and the name it has there.
enum class ReaderRoad { Pcsc, Serial };

struct ReaderPlace {
    ReaderRoad road = ReaderRoad::Pcsc;
    std::string name; // the PC/SC reader name, or "COMn"
    bool operator==(const ReaderPlace &) const = default;
};

enum class LinePhase { Off, Ready, Scanning, Selected, Testing, AwaitingLeave };

enum class LineStep {
    Nothing,         // nothing for the window to do
    ScanRoad,        // scan the place's road for it and select what answers
    Queue,           // it waits its turn
    StartTest,       // the reader is selected: start its test now
    WaitForOperator, // selected; the operator fills Mj/Mi and starts the test
    LeftDuringTest,  // the reader under test was pulled out: say so, clear its fields
    ClearFields,     // the reader has gone: clear its fields, ready the next one
};

using LineClock = std::chrono::steady_clock;

class LineMachine {
  public:
    LinePhase Phase() const { return phase_; }
    // The reader being scanned for, selected, tested or waited for.
    const ReaderPlace &Current() const { return current_; }
    std::size_t Queued() const { return queue_.size(); }

    // Line mode turned on (Ready, the queue empty) or off (Off: arrivals and
    // departures change nothing).
    void SetOn(bool on);
    // A full scan or anything else that forgets the line's readers.
    void Restart();

    LineStep Arrived(const ReaderPlace &place);
    LineStep Left(const ReaderPlace &place, LineClock::time_point at);
    // The road scan of Current() has ended. versionReady: Mj and Mi are
    // filled, or the selected kind compares no version.
    LineStep RoadScanned(bool found, bool versionReady);
    // A test starts (by line mode or by the operator), and ends.
    void TestStarted();
    // LeftDuringTest when the reader left while its test ran; otherwise the
    // window waits for it to leave (Nothing).
    LineStep TestEnded(LineClock::time_point at);
    // Ready with a reader waiting: it becomes Current() and is to be scanned for.
    LineStep Next();

  private:
    LineStep Begin(const ReaderPlace &place);

    LinePhase phase_ = LinePhase::Off;
    ReaderPlace current_;
    std::deque<ReaderPlace> queue_;
    bool currentGone_ = false;
    LineClock::time_point testEnded_{};
};

const char *LinePhaseName(LinePhase phase);
const char *LineStepName(LineStep step);
