#pragma once

#include "station/StationState.h"

#include <optional>
#include <string>
#include <vector>

// Tavisto's command line and its unattended run: the same window and the same
// code as for an operator, driven offscreen by the program itself. The scan
// runs, the kind's radio button is clicked, Mj and Mi are typed key by key,
// the step boxes are clicked and "&Start Test" is pressed; the outcome goes
// to standard output and the exit status.

enum class ProgramMode { Window, Run, Check, Help, Version, WrongArguments };

// The optional steps a run may tick.
enum RunStep : unsigned { RunStepFw = 1u, RunStepUid = 2u, RunStepWr = 4u };

struct UnattendedRequest {
    ReaderKind kind = None; // None: the kind the scan selects
    bool versionGiven = false;
    std::string mj; // one or two digits, typed as they stand
    std::string mi;
    bool stepsGiven = false; // false: the boxes stay as the kind selection leaves them
    unsigned steps = 0;      // RunStep bits to tick; the others are unticked
    std::string screenshot;  // PNG of the window at the end; empty: none
    // --wait-for-reader: the next reader of the kind to arrive is tested,
    // not one already there; waiting at most timeoutSeconds when given.
    bool waitForReader = false;
    std::optional<unsigned> timeoutSeconds;
};

struct ProgramCommandLine {
    ProgramMode mode = ProgramMode::Window;
    bool lineMode = false; // --line: the window with line mode on
    UnattendedRequest run;
    std::string error; // why the arguments are wrong
};

// The arguments after the program name. No argument: the window for an
// operator. The run mode's options follow "--run".
ProgramCommandLine ParseProgramCommandLine(const std::vector<std::string> &args);

std::string UsageText();
// "Tavisto" and the program's four-part version.
std::string ProgramVersionLine();

// Exit statuses of the run mode.
constexpr int kExitPass = 0;
constexpr int kExitFail = 1;
constexpr int kExitNoTest = 2;
// --wait-for-reader: no reader of the kind arrived within --timeout.
constexpr int kExitNoReaderArrived = 3;

// Prints one line per check of the station (tavisto --check); returns the
// exit status: 0 when no line is FAIL, else 1. Needs no application object:
// nothing of the window runs.
int CheckStationAndReport();

// Runs one test as asked and reports it. Needs the application object; the
// window lives and dies inside. Returns the exit status.
int RunUnattended(const UnattendedRequest &request);

// The whole program: the mode its arguments ask for, with its exit status.
int TavistoMain(int argc, char **argv);
