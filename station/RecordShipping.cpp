/*
 * Finds the records program, starts it detached to ship the records file to the configured
 * database, and runs its status command under a time limit for the check report. Both launches
 * resolve the program to a full path and build the argv and environment pointer arrays before
 * fork, so the child only calls open, dup2, execve and _exit. Every child gets our environment
 * plus a connect time-out when none is set.
 */
#include "station/RecordShipping.h"

#include "station/StationConfig.h"

#include "common/Deadline.h"
#include "common/ExecPointers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kProgramVariable[] = "TAVISTO_RECORDS_PROGRAM";
constexpr char kProgramName[] = "tavisto-records";
// A database that does not answer must not hold a ship for libpq's default
// (no limit) nor tavisto --check for long.
constexpr char kConnectTimeout[] = "PGCONNECT_TIMEOUT=10";
// The limit covers the whole status run, not each read; a child still writing at 15 s is killed,
// and the output that arrived before then is kept.
constexpr auto kStatusLimit = std::chrono::seconds(15);

// The environment of a child: ours, with a connect time-out unless one is set.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    bool timeoutSet = false;
    // A PGCONNECT_TIMEOUT already present, even with an empty value, is kept, and the default is
    // then not added.
    for (char **e = environ; *e; ++e) {
        env.emplace_back(*e);
        timeoutSet = timeoutSet || env.back().starts_with("PGCONNECT_TIMEOUT=");
    }
    if (!timeoutSet)
        env.emplace_back(kConnectTimeout);
    return env;
}

// Runs argv with its output read through one pipe; kills it at the limit.
bool RunForOutput(std::vector<std::string> argv, std::string *output, int *status) {
    std::vector<std::string> env = ChildEnvironment();
    // The pointer arrays are built before fork, so the child never has to allocate.
    std::vector<char *> args = ExecPointers(argv), envp = ExecPointers(env);
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe out of other programs this process starts; dup2's copies onto 1 and
    // 2 do not carry the flag, so the exec'd program still writes into the pipe.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        execve(args[0], args.data(), envp.data());
        // A failed exec is reported as 127, as a shell reports a command it cannot run.
        _exit(127);
    }
    // The parent drops its write end so that read sees end of file once the child closes its
    // output; on a failed fork this also frees both ends.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStatusLimit;
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        pollfd fd{pipeFds[0], POLLIN, 0};
        // Once the deadline has passed, poll is skipped and ready is 0, which takes the kill
        // branch.
        const int ready = left > 0 ? poll(&fd, 1, left) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        // A time-out, or a poll error other than EINTR, kills the child; the waitpid below then
        // reaps it.
        if (ready <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output->append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    // A child ended by a signal is reported as 128 plus the signal number, so one killed at the
    // limit gives 128 + 9 = 137.
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

// The program's path, searched on PATH here: between fork and exec in a
// program with threads only async-signal-safe calls may run, and a PATH
// search is none. Empty when it is nowhere.
std::string ExecutablePath(const std::string &program) {
    // A name with a slash is used as given, relative to the working directory, and only checked
    // for execute permission.
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char *path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        // An empty PATH element means the working directory: PATH "/opt/bin::/bin" tries /opt/bin,
        // then ., then /bin.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

} // namespace

std::string RecordsProgram() {
    // A variable that is set but empty is ignored, and the lookup beside this program follows.
    if (const char *named = std::getenv(kProgramVariable); named && *named)
        return named;
    std::error_code ec;
    // When /proc/self/exe cannot be read, ec is set and the bare name is returned, for the
    // caller's PATH search.
    const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / kProgramName;
    if (!ec && access(beside.c_str(), X_OK) == 0)
        return beside.string();
    return kProgramName;
}

void ShipRecordsInBackground(const char *recordsFile) {
    const StationConfig config = LoadStationConfig();
    if (config.database.empty())
        return;
    std::error_code ec;
    // If the absolute path cannot be formed, ec is set and the name is passed on as given.
    const fs::path file = fs::absolute(recordsFile, ec);
    const std::string program = ExecutablePath(RecordsProgram());
    if (program.empty())
        return; // tavisto --check says that it is missing
    std::vector<std::string> argv = {program, "ship", "--db", config.database,
                                     ec ? std::string(recordsFile) : file.string()};
    std::vector<std::string> env = ChildEnvironment();
    std::vector<char *> args = ExecPointers(argv), envp = ExecPointers(env);
    // Twice forked: the ship is nobody's child here, so it is never waited
    // for and never left a zombie, and it outlives the window.
    const pid_t child = fork();
    if (child == 0) {
        // setsid puts the first child, and so the ship forked from it, in a new session, away from
        // our controlling terminal.
        setsid();
        if (fork() == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // If execve fails, the grandchild falls through to the _exit(0) below and ends
            // silently.
            execve(args[0], args.data(), envp.data());
        }
        _exit(0);
    }
    // Only the short-lived first child is waited for; when fork fails, nothing ships this time.
    if (child > 0)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
}

// Each missing piece returns early, so later fields keep their defaults (asked false, waiting -1),
// which RecordsCheck reports as records not reaching the database.
RecordsFacts GatherRecordsFacts(const char *recordsFile) {
    const StationConfig config = LoadStationConfig();
    RecordsFacts facts;
    facts.station = StationName(config);
    facts.named = !config.name.empty();
    if (!config.problems.empty())
        facts.problem = config.problems.front();
    facts.databaseSet = !config.database.empty();
    if (!facts.databaseSet)
        return facts;
    const std::string program = ExecutablePath(RecordsProgram());
    std::string output;
    if (program.empty()) {
        // RecordsProgram is asked again so that the message names what was looked for, not the
        // empty resolved path.
        facts.error = RecordsProgram() + " was not found on PATH";
        return facts;
    }
    if (!RunForOutput({program, "status", "--db", config.database, recordsFile}, &output,
                      &facts.exitStatus)) {
        facts.error = "cannot start " + program;
        return facts;
    }
    facts.asked = true;
    const std::string prefix = std::string(recordsFile) + ": ";
    const std::size_t line = output.find(prefix);
    if (facts.exitStatus == 0 && line != std::string::npos) {
        facts.waiting = std::atoll(output.c_str() + line + prefix.size());
        return facts;
    }
    // Otherwise the whole output, with trailing newlines trimmed, becomes the error; it is empty
    // when the program printed nothing.
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    facts.error = output;
    return facts;
}
