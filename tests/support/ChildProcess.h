#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

namespace testsupport {

// Where a child's standard error goes.
enum class ErrorOutput {
    Separate,  // a pipe of its own
    Merged,    // the stdout pipe, interleaved as the child wrote it
    Inherited, // this process's stderr, so sanitizer reports stay visible
};

struct ChildOptions {
    std::vector<std::string> argv{}; // argv[0] is a path
    // NAME=VALUE entries on top of this process's environment; each one
    // replaces the inherited entry of its name (getenv takes the first).
    std::vector<std::string> env{};
    // Names of inherited entries the child does not get.
    std::vector<std::string> unset{};
    std::filesystem::path workDir{}; // empty: this process's
    int stdinFd = -1;                // -1: /dev/null
    ErrorOutput errors = ErrorOutput::Separate;
    // Empty: this process's user. Otherwise the child runs as that user, in
    // its primary group and no other (needs root: a test of what an
    // unprivileged operator meets).
    std::string user{};
    // Counted from the start: a child still going then has hung, and is
    // killed.
    std::chrono::milliseconds limit = std::chrono::seconds(60);
};

struct ChildResult {
    bool started = false;
    std::string out;
    std::string err; // "cannot start ..." when the child never ran
    int status = -1; // exit status, or 128 + signal
    bool hung = false;
    std::chrono::steady_clock::duration took{};
};

// A started program whose output is read through pipes. Every wait is a
// poll on the pipes or a waitpid, bounded by the limit.
class ChildProcess {
  public:
    explicit ChildProcess(const ChildOptions &options);
    ~ChildProcess(); // a child still running is killed and reaped
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool Started() const { return result_.started; }
    bool Hung() const { return result_.hung; }
    const std::string &Out() const { return result_.out; }
    const std::string &Err() const { return result_.err; }

    // Reads until stdout holds `text`. False when stdout closed first or the
    // limit passed (the child is killed then and counts as hung).
    bool ReadUntil(const std::string &text);
    // False when the child has already been reaped.
    bool Signal(int signal);
    // Not yet ended; a child found ended is reaped here, its status kept.
    bool Running();
    // Reads both pipes to their end, then reaps the child.
    ChildResult Finish();

  private:
    // One poll and the reads it allows; false once the limit has passed.
    bool ReadSome();
    bool OutputOpen() const { return fds_[0].fd >= 0 || fds_[1].fd >= 0; }
    void Reap(int options);
    void Kill();

    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point deadline_;
    pollfd fds_[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
    ChildResult result_;
};

// Starts, reads and reaps in one go.
ChildResult RunChild(const ChildOptions &options);

} // namespace testsupport
