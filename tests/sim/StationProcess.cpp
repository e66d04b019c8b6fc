/*
 * Shared helpers for the station tests. They find programs of the build tree through KIT_BUILD_DIR
 * and run a program as a child process whose TMPDIR is a test's directory. A signal can be sent to
 * that child once it prints a ready line. Afterwards the helpers check which processes and files a
 * run left behind. RunStationSim and RunProgram both go through the local Run. LeftoverProcesses
 * only sees orphaned grandchildren if AdoptOrphans ran earlier, because only then are they
 * reparented to this process.
 */
#include "tests/sim/StationProcess.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace stationtest {

namespace {

// /proc cmdline holds the arguments separated by NUL bytes, so each NUL becomes a space (the
// trailing one too). An empty read, as for a process that has already gone, yields "(ended)".
std::string CommandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    return text.empty() ? "(ended)" : text;
}

// Each thread keeps its own children list, so every task directory is read. The error_code turns a
// failed directory read into an empty list instead of an exception.
std::vector<pid_t> Children() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t pid = 0;
        while (in >> pid)
            pids.push_back(pid);
    }
    return pids;
}

} // namespace

// Throws when KIT_BUILD_DIR is unset, instead of building a path relative to the current
// directory.
std::filesystem::path BuildProgram(const std::string &relative) {
    const char *build = std::getenv("KIT_BUILD_DIR");
    if (!build)
        throw std::runtime_error("KIT_BUILD_DIR names the build tree");
    return std::filesystem::path(build) / relative;
}

void AdoptOrphans() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

namespace {

// TMPDIR comes first and extraEnv follows it. The signal is sent only if ReadUntil sees readyLine
// followed by a newline. A child that ends or stays silent is never signalled, and Finish reports
// it as it ended, marked hung after `limit`.
StationRun Run(const std::vector<std::string> &argv, const std::filesystem::path &tmpDir,
               const std::vector<std::string> &extraEnv, const std::string &readyLine, int signal,
               std::chrono::seconds limit) {
    testsupport::ChildOptions options;
    options.argv = argv;
    options.env = {"TMPDIR=" + tmpDir.string()};
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    options.limit = limit;
    testsupport::ChildProcess child(options);
    if (!child.Started())
        throw std::runtime_error(child.Err());
    if (signal != 0 && child.ReadUntil(readyLine + "\n"))
        child.Signal(signal);
    return child.Finish();
}

} // namespace

StationRun RunStationSim(const std::vector<std::string> &args, const std::filesystem::path &tmpDir,
                         const std::vector<std::string> &extraEnv, const std::string &readyLine,
                         int signal, std::chrono::seconds limit) {
    std::vector<std::string> argv = {BuildProgram("sim/station/station-sim").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, tmpDir, extraEnv, readyLine, signal, limit);
}

StationRun RunProgram(const std::vector<std::string> &argv, const std::filesystem::path &tmpDir,
                      const std::vector<std::string> &extraEnv) {
    // Never signals the program and allows it 60 seconds.
    return Run(argv, tmpDir, extraEnv, "", 0, std::chrono::seconds(60));
}

// Every child still listed is reported with its command line and killed. waitpid(-1) then blocks
// until each child is reaped, ending when none remain. Any pid reaped that was not listed is
// reported as ended but never waited for.
std::vector<std::string> LeftoverProcesses() {
    std::vector<std::string> left;
    std::vector<pid_t> alive = Children();
    for (pid_t pid : alive) {
        left.push_back(std::to_string(pid) + ": " + CommandLineOf(pid));
        kill(pid, SIGKILL);
    }
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, 0)) > 0)
        if (std::find(alive.begin(), alive.end(), pid) == alive.end())
            left.push_back(std::to_string(pid) + ": ended, never waited for");
    return left;
}

// A directory that does not exist or cannot be read gives an empty list, just as an empty
// directory does.
std::vector<std::string> Entries(const std::filesystem::path &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace stationtest
