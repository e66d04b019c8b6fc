#include "tests/sim/StationProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace stationtest {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char *> Pointers(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    for (auto &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string CommandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    return text.empty() ? "(ended)" : text;
}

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

StationRun Run(std::vector<std::string> argv, const std::filesystem::path &tmpDir,
               const std::vector<std::string> &extraEnv, const std::string &readyLine, int signal,
               std::chrono::seconds limit) {
    StationRun run;
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("TMPDIR=", 0) != 0)
            env.emplace_back(*e);
    env.push_back("TMPDIR=" + tmpDir.string());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    auto a = Pointers(argv);
    auto e = Pointers(env);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }

    const auto deadline = Clock::now() + limit;
    bool signalled = signal == 0;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&run.out, &run.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) == 0) {
            run.hung = true;
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                continue;
            }
            texts[i]->append(buffer, static_cast<std::size_t>(n));
        }
        if (!signalled && run.out.find(readyLine + "\n") != std::string::npos) {
            kill(pid, signal);
            signalled = true;
        }
    }
    for (auto &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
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
    return Run(argv, tmpDir, extraEnv, "", 0, std::chrono::seconds(60));
}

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

std::vector<std::string> Entries(const std::filesystem::path &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace stationtest
