#pragma once

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace stationtest {

// What one station-sim run left behind on its way out.
using StationRun = testsupport::ChildResult;

// Path of a program of the build tree (from KIT_BUILD_DIR).
std::filesystem::path BuildProgram(const std::string &relative);

// This test process adopts every orphan of its descendants, so a process
// that station-sim leaves behind becomes visible here. Call once from main.
void AdoptOrphans();

// Runs station-sim with `args`, its TMPDIR pointing at `tmpDir`, `extraEnv`
// set over the inherited environment. When stdout shows the line `readyLine`, `signal` (if not 0)
// goes to station-sim. A run that has not ended after `limit` is killed and marked hung.
StationRun RunStationSim(const std::vector<std::string> &args, const std::filesystem::path &tmpDir,
                         const std::vector<std::string> &extraEnv = {},
                         const std::string &readyLine = "", int signal = 0,
                         std::chrono::seconds limit = std::chrono::seconds(60));

// The same for any program (argv[0] a path), e.g. an installed station-sim.
StationRun RunProgram(const std::vector<std::string> &argv, const std::filesystem::path &tmpDir,
                      const std::vector<std::string> &extraEnv = {});

// Descendants of this process still alive or ended but never waited for
// (each is killed and reaped, so one test's leftovers do not fail the next):
// empty when station-sim cleaned up after itself.
std::vector<std::string> LeftoverProcesses();

// The entries left in a directory.
std::vector<std::string> Entries(const std::filesystem::path &dir);

} // namespace stationtest
