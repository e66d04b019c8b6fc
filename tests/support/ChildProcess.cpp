/*
 * Runs a program as a child process, reading its stdout (and stderr, if separate) through pipes
 * under a time limit counted from the start. The constructor builds the child's environment, stdin
 * and redirections, then starts it with posix_spawn, or with fork and execve when it must run as
 * another user. ReadUntil and Finish drive ReadSome, which polls both pipes until the deadline and
 * kills the child once it passes. Reap records the status and elapsed time and clears pid_, which
 * Signal, Running and the destructor check. result_ holds everything the caller sees.
 */
#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The part before the first '=', or the whole entry when it has none.
std::string_view NameOf(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> ChildEnvironment(const ChildOptions &options) {
    // An inherited entry is dropped when unset names it or when options.env sets the same name, so
    // a replaced variable appears only once, with the given value.
    auto dropped = [&](std::string_view name) {
        return std::ranges::find(options.unset, name) != options.unset.end() ||
               std::ranges::any_of(options.env,
                                   [&](const std::string &set) { return NameOf(set) == name; });
    };
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (!dropped(NameOf(*e)))
            env.emplace_back(*e);
    // The given entries follow the inherited ones, in the order given.
    env.insert(env.end(), options.env.begin(), options.env.end());
    return env;
}

// The argv/envp form of `strings`; valid while `strings` lives.
std::vector<char *> NullTerminated(std::vector<std::string> &strings) {
    // The extra last slot stays null, as the terminator that execve and posix_spawn need.
    std::vector<char *> list(strings.size() + 1, nullptr);
    // These are pointers into the strings' buffers, so resizing or reassigning the strings
    // afterwards leaves them dangling.
    std::ranges::transform(strings, list.begin(), [](std::string &s) { return s.data(); });
    return list;
}

// posix_spawn cannot change the user, so a child for another user is forked;
// between fork and exec it makes only async-signal-safe calls.
int SpawnAs(pid_t *pid, const passwd &user, const ChildOptions &options, int out, int err,
            char *const argv[], char *const envp[]) {
    const pid_t child = fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        // This repeats by hand the redirections the constructor sets up as spawn file actions,
        // which a forked child does not get.
        const int in = options.stdinFd >= 0 ? options.stdinFd : open("/dev/null", O_RDONLY);
        const bool ok =
            in >= 0 && dup2(in, STDIN_FILENO) >= 0 && dup2(out, STDOUT_FILENO) >= 0 &&
            (options.errors == ErrorOutput::Inherited ||
             dup2(options.errors == ErrorOutput::Merged ? out : err, STDERR_FILENO) >= 0) &&
            (options.workDir.empty() || chdir(options.workDir.c_str()) == 0) &&
            setgroups(0, nullptr) == 0 && setgid(user.pw_gid) == 0 && setuid(user.pw_uid) == 0;
        if (ok)
            execve(argv[0], argv, envp);
        // If any step fails or execve returns, the parent still sees a started child, one that
        // exits with 127.
        _exit(127);
    }
    *pid = child;
    return 0;
}

} // namespace

ChildProcess::ChildProcess(const ChildOptions &options) {
    const bool separate = options.errors == ErrorOutput::Separate;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // The pipes are close-on-exec, so the child keeps only the ends duplicated onto its standard
    // descriptors.
    if (pipe2(out, O_CLOEXEC) != 0 || (separate && pipe2(err, O_CLOEXEC) != 0)) {
        // Only the stdout pipe can be open here, since the stderr pipe is made after it.
        for (int fd : {out[0], out[1]})
            if (fd >= 0)
                close(fd);
        result_.err = "cannot make the pipes for " + options.argv.at(0);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdinFd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (separate)
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    else if (options.errors == ErrorOutput::Merged)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    if (!options.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

    // Copied because NullTerminated needs mutable strings whose pointers must stay valid through
    // the spawn.
    std::vector<std::string> argv = options.argv;
    std::vector<std::string> env = ChildEnvironment(options);
    const std::vector<char *> a = NullTerminated(argv);
    const std::vector<char *> e = NullTerminated(env);
    // The deadline counts from here, so all later reading and waiting falls within the limit.
    start_ = Clock::now();
    deadline_ = start_ + options.limit;
    int spawned = 0;
    if (options.user.empty()) {
        spawned = posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data());
    } else {
        const passwd *user = getpwnam(options.user.c_str());
        spawned =
            user ? SpawnAs(&pid_, *user, options, out[1], err[1], a.data(), e.data()) : ENOENT;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child holds the only write ends from here on, so its end (and its
    // descendants') shows as the end of the pipes.
    close(out[1]);
    if (separate)
        close(err[1]);
    fds_[0].fd = out[0];
    // err[0] is -1 unless the output is Separate, so ReadSome and OutputOpen then watch stdout
    // only.
    fds_[1].fd = err[0];
    if (spawned != 0) {
        // Setting -1 keeps Signal, Running, Reap and the destructor from acting on any pid.
        pid_ = -1;
        for (pollfd &p : fds_)
            if (p.fd >= 0)
                close(p.fd);
        fds_[0].fd = fds_[1].fd = -1;
        result_.err = "cannot start " + argv[0];
        return;
    }
    result_.started = true;
}

ChildProcess::~ChildProcess() {
    // The read ends are closed first, so a child still writing gets SIGPIPE or EPIPE; then it is
    // killed and waited for without WNOHANG.
    for (pollfd &p : fds_)
        if (p.fd >= 0)
            close(p.fd);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        Reap(0);
    }
}

bool ChildProcess::ReadUntil(const std::string &text) {
    // Each pass reads at most one chunk per pipe, so text split across reads is found once all of
    // it has arrived.
    while (result_.out.find(text) == std::string::npos)
        if (fds_[0].fd < 0 || !ReadSome())
            return false;
    return true;
}

bool ChildProcess::Signal(int signal) {
    return pid_ > 0 && kill(pid_, signal) == 0;
}

bool ChildProcess::Running() {
    Reap(WNOHANG);
    return pid_ > 0;
}

ChildResult ChildProcess::Finish() {
    // Ends when both pipes have reached end of file or ReadSome has killed the child at the
    // deadline.
    while (OutputOpen() && ReadSome()) {
    }
    Reap(0);
    return result_;
}

bool ChildProcess::ReadSome() {
    // The time left is rounded up, so 0.4 ms left still gives a 1 ms poll rather than an immediate
    // timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    const int ready = left.count() > 0 ? poll(fds_, 2, static_cast<int>(left.count())) : 0;
    // An interrupted poll counts as progress; the caller's loop polls again with the time still
    // left.
    if (ready < 0 && errno == EINTR)
        return true;
    // A timeout, a poll error, or no time left at all kills the child and ends the reading.
    if (ready <= 0) {
        Kill();
        return false;
    }
    std::string *texts[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
        // revents may be POLLIN, POLLHUP or POLLERR, and each ready pipe gets one read of up to
        // 4096 bytes.
        if (fds_[i].fd < 0 || fds_[i].revents == 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fds_[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            texts[i]->append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // A read of 0 (end of file) or a failed read closes that pipe, and poll ignores it from
        // then on.
        close(fds_[i].fd);
        fds_[i].fd = -1;
    }
    return true;
}

// A hung child's descendants may still hold its pipes: stop reading them.
void ChildProcess::Kill() {
    // hung is set even if the child has already been reaped.
    result_.hung = true;
    if (pid_ > 0)
        kill(pid_, SIGKILL);
    for (pollfd &p : fds_)
        if (p.fd >= 0)
            close(p.fd);
    fds_[0].fd = fds_[1].fd = -1;
}

void ChildProcess::Reap(int options) {
    if (pid_ <= 0)
        return;
    int status = 0;
    pid_t reaped;
    // Retries only on EINTR. With WNOHANG a child still running gives 0, which leaves pid_ as it
    // was.
    while ((reaped = waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
    }
    if (reaped == 0)
        return;
    // A waitpid failure other than EINTR also clears pid_, and status keeps its -1.
    pid_ = -1;
    if (reaped < 0)
        return;
    result_.took = Clock::now() - start_;
    // A death by signal is reported the way shells do, as 128 plus the signal: 137 for SIGKILL.
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ChildResult RunChild(const ChildOptions &options) {
    // Finish reaps the child, so the temporary's destructor finds pid_ at -1 and kills nothing.
    return ChildProcess(options).Finish();
}

} // namespace testsupport
