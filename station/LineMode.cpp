/*
 * Implements the line-mode state machine. The window reports arrivals, departures, scan results
 * and test starts and ends. Each call updates phase_, current_ and the queue and returns the
 * LineStep the window is to carry out. One reader is current at a time, and the others wait in
 * queue_ in arrival order. No other call runs Next: the window calls it once the phase is Ready
 * again to take the next queued place.
 */
#include "station/LineMode.h"

#include <algorithm>

void LineMachine::SetOn(bool on) {
    phase_ = on ? LinePhase::Ready : LinePhase::Off;
    // Everything but on or off is forgotten, so a Restart drops the queued readers and the current
    // one alike.
    current_ = {};
    queue_.clear();
    currentGone_ = false;
}

void LineMachine::Restart() {
    SetOn(phase_ != LinePhase::Off);
}

LineStep LineMachine::Begin(const ReaderPlace &place) {
    current_ = place;
    currentGone_ = false;
    phase_ = LinePhase::Scanning;
    return LineStep::ScanRoad;
}

LineStep LineMachine::Arrived(const ReaderPlace &place) {
    if (phase_ == LinePhase::Off)
        return LineStep::Nothing;
    // From Ready an arrival is scanned for at once instead of queued.
    if (phase_ == LinePhase::Ready)
        return Begin(place);
    // A place already on its way or waiting is not queued twice.
    if ((place == current_ && !currentGone_) ||
        std::find(queue_.begin(), queue_.end(), place) != queue_.end())
        return LineStep::Nothing;
    // A current place already marked gone can be queued again, so a reader replugged during its
    // own scan or test gets another turn.
    queue_.push_back(place);
    return LineStep::Queue;
}

LineStep LineMachine::Left(const ReaderPlace &place, LineClock::time_point at) {
    if (phase_ == LinePhase::Off)
        return LineStep::Nothing;
    // A queued place that leaves is dropped without any step for the window, in every phase but
    // Off.
    const auto queued = std::find(queue_.begin(), queue_.end(), place);
    if (queued != queue_.end()) {
        queue_.erase(queued);
        return LineStep::Nothing;
    }
    if (phase_ == LinePhase::Ready || place != current_)
        return LineStep::Nothing;
    switch (phase_) {
    case LinePhase::Scanning:
    case LinePhase::Testing:
        // The scan or the test is still running; its end clears up.
        currentGone_ = true;
        return LineStep::Nothing;
    case LinePhase::Selected:
        phase_ = LinePhase::Ready;
        return LineStep::ClearFields;
    case LinePhase::AwaitingLeave:
        phase_ = LinePhase::Ready;
        // The test's own thread announced the verdict after the departure
        // the watcher saw.
        return at < testEnded_ ? LineStep::LeftDuringTest : LineStep::ClearFields;
    default:
        return LineStep::Nothing;
    }
}

LineStep LineMachine::RoadScanned(bool found, bool versionReady) {
    if (phase_ != LinePhase::Scanning)
        return LineStep::Nothing;
    // Either way the phase returns to Ready, and the window calls Next to take a queued reader.
    if (currentGone_ || !found) {
        // Nothing to test there: a device that is no reader is not waited for.
        phase_ = LinePhase::Ready;
        return currentGone_ ? LineStep::ClearFields : LineStep::Nothing;
    }
    if (!versionReady) {
        phase_ = LinePhase::Selected;
        return LineStep::WaitForOperator;
    }
    phase_ = LinePhase::Testing;
    return LineStep::StartTest;
}

void LineMachine::TestStarted() {
    if (phase_ == LinePhase::Off)
        return;
    // A test the operator starts on a reader the line did not bring is no
    // line reader's: nothing is waited for after it.
    if (phase_ != LinePhase::Selected && phase_ != LinePhase::Testing)
        current_ = {};
    phase_ = LinePhase::Testing;
}

LineStep LineMachine::TestEnded(LineClock::time_point at) {
    if (phase_ != LinePhase::Testing)
        return LineStep::Nothing;
    // The end time is kept even while the reader is still present, so that Left can compare a
    // later departure time against it.
    testEnded_ = at;
    if (current_.name.empty()) {
        phase_ = LinePhase::Ready;
        return LineStep::Nothing;
    }
    if (currentGone_) {
        phase_ = LinePhase::Ready;
        return LineStep::LeftDuringTest;
    }
    phase_ = LinePhase::AwaitingLeave;
    return LineStep::Nothing;
}

LineStep LineMachine::Next() {
    if (phase_ != LinePhase::Ready || queue_.empty())
        return LineStep::Nothing;
    const ReaderPlace next = queue_.front();
    queue_.pop_front();
    return Begin(next);
}

// The fallback covers values outside the enum.
const char *LinePhaseName(LinePhase phase) {
    switch (phase) {
    case LinePhase::Off:
        return "Off";
    case LinePhase::Ready:
        return "Ready";
    case LinePhase::Scanning:
        return "Scanning";
    case LinePhase::Selected:
        return "Selected";
    case LinePhase::Testing:
        return "Testing";
    case LinePhase::AwaitingLeave:
        return "AwaitingLeave";
    }
    return "?";
}

const char *LineStepName(LineStep step) {
    switch (step) {
    case LineStep::Nothing:
        return "Nothing";
    case LineStep::ScanRoad:
        return "ScanRoad";
    case LineStep::Queue:
        return "Queue";
    case LineStep::StartTest:
        return "StartTest";
    case LineStep::WaitForOperator:
        return "WaitForOperator";
    case LineStep::LeftDuringTest:
        return "LeftDuringTest";
    case LineStep::ClearFields:
        return "ClearFields";
    }
    return "?";
}
