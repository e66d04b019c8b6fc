#pragma once

#include "station/StationState.h"

#include <optional>
#include <string>
#include <vector>

// Tavisto's command line: the mode its arguments ask for and, for --run, the
// run's options (parsed by Qt's QCommandLineParser, its result checked here
// so that wrong arguments keep exit status 2).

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

// The name of a step on the command line ("fw").
const char *RunStepName(RunStep step);
