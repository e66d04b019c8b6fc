/*
 * Table-driven tests of LineMachine, which decides what the station does as devices arrive and
 * leave while line mode is on. Apply turns each Input into one LineMachine call, with a time where
 * the call takes one. After every input the test compares the returned LineStep and the machine's
 * Phase by name. At the end of each case it compares the queue length. One further test checks
 * that Current follows the queue.
 */
#include "station/LineMode.h"

#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// These are compared by value. kCom3 and kCom4 are two different serial places, used to test
// arrivals and departures of devices other than the one under test.
const ReaderPlace kNfcUsb{ReaderRoad::Pcsc, "NFC USB Reader 00000000 00 00"};
const ReaderPlace kCom3{ReaderRoad::Serial, "COM3"};
const ReaderPlace kCom4{ReaderRoad::Serial, "COM4"};

// One input to the machine. Times count from an origin; the test's end is
// at 100.
struct Input {
    enum What {
        On,
        Off,
        Arrive,
        Leave,
        Found,
        FoundNoVersion,
        NotFound,
        Start,
        End,
        Next,
        Restart
    };
    What what;
    ReaderPlace place{};
    // Milliseconds after kOrigin; only Leave and End use it. The time, not the order of calls,
    // decides whether a departure fell within the test. In one case, a Leave at 60 that is
    // reported after End at 100 still gives LeftDuringTest. A Leave at 150 gives ClearFields.
    int at = 0;
};

struct Expect {
    Input input;
    LineStep step;
    LinePhase phase;
};

struct Case {
    const char *name;
    std::vector<Expect> steps;
    // No case sets this, so every case expects the queue to be empty at the end.
    std::size_t queuedAtEnd = 0;
};

// kOrigin is the clock's epoch; every time is an offset from it.
const LineClock::time_point kOrigin{};

// Calls that return nothing report Nothing, so every input can be compared against an expected
// step. Judging by the cases, RoadScanned's second argument separates Mj/Mi filled, which starts
// the test, from Mj/Mi empty, which waits for the operator.
LineStep Apply(LineMachine &m, const Input &in) {
    const auto at = kOrigin + std::chrono::milliseconds(in.at);
    switch (in.what) {
    case Input::On:
        m.SetOn(true);
        return LineStep::Nothing;
    case Input::Off:
        m.SetOn(false);
        return LineStep::Nothing;
    case Input::Arrive:
        return m.Arrived(in.place);
    case Input::Leave:
        return m.Left(in.place, at);
    case Input::Found:
        return m.RoadScanned(true, true);
    case Input::FoundNoVersion:
        return m.RoadScanned(true, false);
    case Input::NotFound:
        return m.RoadScanned(false, true);
    case Input::Start:
        m.TestStarted();
        return LineStep::Nothing;
    case Input::End:
        return m.TestEnded(at);
    case Input::Next:
        return m.Next();
    case Input::Restart:
        m.Restart();
        return LineStep::Nothing;
    }
    // Reached only for a value outside the enumeration.
    return LineStep::Nothing;
}

using S = LineStep;
using P = LinePhase;
using I = Input;

// Several rows show behaviour that is easy to miss. A repeated arrival of a reader already queued
// returns Nothing and is not queued twice. Next does nothing until the tested reader has left. A
// reader that leaves during its road scan turns a later Found into ClearFields. Restart and a
// departure from the queue both empty the queue.
const Case kCases[] = {
    {"off: arrivals and departures change nothing",
     {{{I::Arrive, kCom3}, S::Nothing, P::Off}, {{I::Leave, kCom3}, S::Nothing, P::Off}}},
    {"arrival with Mj/Mi filled: scanned, tested, waited for, cleared on leaving",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kNfcUsb}, S::ScanRoad, P::Scanning},
      {{I::Found}, S::StartTest, P::Testing},
      {{I::Start}, S::Nothing, P::Testing},
      {{I::End, {}, 100}, S::Nothing, P::AwaitingLeave},
      {{I::Leave, kNfcUsb, 150}, S::ClearFields, P::Ready}}},
    {"arrival with Mj/Mi empty: selected, the operator starts the test",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kCom3}, S::ScanRoad, P::Scanning},
      {{I::FoundNoVersion}, S::WaitForOperator, P::Selected},
      {{I::Start}, S::Nothing, P::Testing},
      {{I::End, {}, 100}, S::Nothing, P::AwaitingLeave},
      {{I::Leave, kCom3, 200}, S::ClearFields, P::Ready}}},
    {"selected reader pulled out before its test: fields cleared",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kCom3}, S::ScanRoad, P::Scanning},
      {{I::FoundNoVersion}, S::WaitForOperator, P::Selected},
      {{I::Leave, kCom3, 50}, S::ClearFields, P::Ready}}},
    {"reader pulled out during its test, told after the test (the window thread was busy)",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kCom3}, S::ScanRoad, P::Scanning},
      {{I::Found}, S::StartTest, P::Testing},
      {{I::Start}, S::Nothing, P::Testing},
      {{I::End, {}, 100}, S::Nothing, P::AwaitingLeave},
      {{I::Leave, kCom3, 60}, S::LeftDuringTest, P::Ready}}},
    {"reader pulled out during its test, told while it ran (a message box was open)",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kNfcUsb}, S::ScanRoad, P::Scanning},
      {{I::Found}, S::StartTest, P::Testing},
      {{I::Start}, S::Nothing, P::Testing},
      {{I::Leave, kNfcUsb, 60}, S::Nothing, P::Testing},
      {{I::End, {}, 100}, S::LeftDuringTest, P::Ready}}},
    {"a second reader during a test waits its turn, which comes when the first has left",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kCom3}, S::ScanRoad, P::Scanning},
      {{I::Found}, S::StartTest, P::Testing},
      {{I::Start}, S::Nothing, P::Testing},
      {{I::Arrive, kNfcUsb}, S::Queue, P::Testing},
      {{I::Arrive, kNfcUsb}, S::Nothing, P::Testing},
      {{I::End, {}, 100}, S::Nothing, P::AwaitingLeave},
      {{I::Next}, S::Nothing, P::AwaitingLeave},
      {{I::Leave, kCom3, 300}, S::ClearFields, P::Ready},
      {{I::Next}, S::ScanRoad, P::Scanning},
      {{I::Found}, S::StartTest, P::Testing}}},
    {"a queued reader that leaves before its turn is forgotten",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kCom3}, S::ScanRoad, P::Scanning},
      {{I::Arrive, kCom4}, S::Queue, P::Scanning},
      {{I::Leave, kCom4, 10}, S::Nothing, P::Scanning},
      {{I::NotFound}, S::Nothing, P::Ready},
      {{I::Next}, S::Nothing, P::Ready}}},
    {"a device where no reader answers is not waited for",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kCom4}, S::ScanRoad, P::Scanning},
      {{I::NotFound}, S::Nothing, P::Ready},
      {{I::Leave, kCom4, 10}, S::Nothing, P::Ready}}},
    {"a reader that leaves during its road scan is not tested",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kCom3}, S::ScanRoad, P::Scanning},
      {{I::Leave, kCom3, 10}, S::Nothing, P::Scanning},
      {{I::Found}, S::ClearFields, P::Ready}}},
    {"departure of another device leaves the reader under test alone",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kCom3}, S::ScanRoad, P::Scanning},
      {{I::Found}, S::StartTest, P::Testing},
      {{I::Start}, S::Nothing, P::Testing},
      {{I::Leave, kCom4, 10}, S::Nothing, P::Testing},
      {{I::End, {}, 100}, S::Nothing, P::AwaitingLeave}}},
    {"the operator's own test after a full scan waits for nobody",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Start}, S::Nothing, P::Testing},
      {{I::End, {}, 100}, S::Nothing, P::Ready},
      {{I::Arrive, kCom3}, S::ScanRoad, P::Scanning}}},
    {"a full scan forgets the waiting readers; line mode stays on",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kCom3}, S::ScanRoad, P::Scanning},
      {{I::Arrive, kCom4}, S::Queue, P::Scanning},
      {{I::Restart}, S::Nothing, P::Ready},
      {{I::Next}, S::Nothing, P::Ready}}},
    {"line mode turned off while a reader waits: nothing more happens",
     {{{I::On}, S::Nothing, P::Ready},
      {{I::Arrive, kCom3}, S::ScanRoad, P::Scanning},
      {{I::Off}, S::Nothing, P::Off},
      {{I::Found}, S::Nothing, P::Off},
      {{I::Leave, kCom3, 10}, S::Nothing, P::Off}}},
};

class LineModeDecisions : public testing::TestWithParam<Case> {};

// Each case gets a fresh machine. Steps and phases are compared through their names, so a failure
// prints readable values.
TEST_P(LineModeDecisions, StepsAndPhases) {
    const Case &c = GetParam();
    LineMachine m;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Expect &e = c.steps[i];
        const LineStep step = Apply(m, e.input);
        EXPECT_STREQ(LineStepName(step), LineStepName(e.step)) << "input " << i;
        EXPECT_STREQ(LinePhaseName(m.Phase()), LinePhaseName(e.phase)) << "input " << i;
    }
    EXPECT_EQ(m.Queued(), c.queuedAtEnd);
}

// gtest parameter names may contain only letters, digits and underscores, so every other character
// of the description becomes '_'.
std::string CaseName(const testing::TestParamInfo<Case> &info) {
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, LineModeDecisions, testing::ValuesIn(kCases), CaseName);

// The second arrival is queued while the first is scanned. Only after the first scan finds nothing
// and Next is called does Current become the second place.
TEST(LineModeDecisions, CurrentIsTheArrivalBeingServed) {
    LineMachine m;
    m.SetOn(true);
    m.Arrived(kCom3);
    m.Arrived(kNfcUsb);
    EXPECT_EQ(m.Current(), kCom3);
    m.RoadScanned(false, true);
    m.Next();
    EXPECT_EQ(m.Current(), kNfcUsb);
}

} // namespace
