#pragma once

#include "station/StationState.h"
#include "ui/ProgramCommandLine.h"

#include <string>
#include <vector>

// Tavisto's unattended run and its modes: the same window and the same
// code as for an operator, driven offscreen by the program itself. The scan
// runs, the kind's radio button is clicked, Mj and Mi are typed key by key,
// the step boxes are clicked and "&Start Test" is pressed; the outcome goes
// to standard output and the exit status.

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
