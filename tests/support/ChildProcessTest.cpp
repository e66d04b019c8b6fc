/*
 * Tests ChildProcess and RunChild against /bin/sh scripts. They cover where stdout and stderr end
 * up, the environment, working directory and stdin, killing at the time limit, signalling after an
 * announced line, waiting for text that never comes, running as another user, and a program that
 * cannot start. One test changes this process's environment and clears it again; another runs only
 * as root.
 */
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::ErrorOutput;
using testsupport::RunChild;

ChildOptions Shell(const std::string &script) {
    // argv[0] is a full path because the child is started by path, with no PATH search.
    return {.argv = {"/bin/sh", "-c", script}};
}

TEST(ChildProcess, OutputGoesWhereTheOptionsSay) {
    const struct {
        ErrorOutput errors;
        const char *out;
        const char *err;
    } cases[] = {
        {ErrorOutput::Separate, "o1\no2\n", "e1\n"},
        {ErrorOutput::Merged, "o1\ne1\no2\n", ""},
    };
    for (const auto &c : cases) {
        ChildOptions options = Shell("echo o1; echo e1 >&2; echo o2; exit 3");
        options.errors = c.errors;
        const ChildResult run = RunChild(options);
        EXPECT_TRUE(run.started);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, 3);
        EXPECT_FALSE(run.hung);
    }
}

TEST(ChildProcess, EnvironmentWorkingDirectoryAndStdin) {
    testsupport::TempDir dir("child");
    setenv("KIT_CHILD_KEPT", "kept", 1);
    setenv("KIT_CHILD_SET", "inherited", 1);
    setenv("KIT_CHILD_DROPPED", "inherited", 1);
    ChildOptions options =
        Shell("echo \"$KIT_CHILD_KEPT $KIT_CHILD_SET ${KIT_CHILD_DROPPED-none}\"; pwd; "
              "env | grep -c '^KIT_CHILD_SET='; cat");
    options.env = {"KIT_CHILD_SET=given"};
    options.unset = {"KIT_CHILD_DROPPED"};
    // The path is made canonical because pwd prints the resolved directory, which can differ from
    // a temporary path reached through a symlink.
    options.workDir = std::filesystem::canonical(dir.Path());
    const ChildResult run = RunChild(options);
    // Cleared right after the run, so the variables do not reach later tests whatever the checks
    // find.
    for (const char *name : {"KIT_CHILD_KEPT", "KIT_CHILD_SET", "KIT_CHILD_DROPPED"})
        unsetenv(name);
    EXPECT_EQ(run.out, "kept given none\n" + options.workDir.string() + "\n1\n")
        << testsupport::Hex(run.out);
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST(ChildProcess, ChildPastItsLimitIsKilledAndMarkedHung) {
    ChildOptions options = Shell("echo started; exec sleep 30");
    // exec makes sleep the child itself, so the SIGKILL at 300 ms ends it directly, giving status
    // 128 + SIGKILL.
    options.limit = 300ms;
    const ChildResult run = RunChild(options);
    EXPECT_TRUE(run.hung);
    EXPECT_EQ(run.out, "started\n");
    EXPECT_EQ(run.status, 128 + SIGKILL);
    // took is measured from the start of the child, and the kill comes only once the deadline has
    // passed.
    EXPECT_GE(run.took, 300ms) << "killed before its limit";
}

TEST(ChildProcess, SignalAfterAnnouncedLine) {
    // `wait` gives way to the trap at once; the sleep must not hold the pipe.
    ChildProcess child(Shell("sleep 30 >/dev/null & trap 'kill $!; echo got TERM; exit 5' TERM; "
                             "echo ready; wait"));
    ASSERT_TRUE(child.ReadUntil("ready\n")) << child.Out();
    EXPECT_TRUE(child.Running());
    EXPECT_TRUE(child.Signal(SIGTERM));
    const ChildResult run = child.Finish();
    EXPECT_EQ(run.out, "ready\ngot TERM\n");
    EXPECT_EQ(run.status, 5);
    EXPECT_FALSE(run.hung);
    EXPECT_FALSE(child.Running());
    EXPECT_FALSE(child.Signal(SIGTERM)) << "the child is reaped";
}

TEST(ChildProcess, TextThatNeverComesEndsTheWaitWithTheOutput) {
    ChildProcess child(Shell("echo other"));
    // The shell prints another line and exits, so stdout closes first and ReadUntil returns false
    // without waiting for the limit.
    EXPECT_FALSE(child.ReadUntil("ready\n"));
    EXPECT_EQ(child.Out(), "other\n");
    EXPECT_EQ(child.Finish().status, 0);
}

TEST(ChildProcess, ChildRunsAsAnotherUserWithItsOwnGroupOnly) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can start a child as another user";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    testsupport::TempDir dir("child");
    // 0755 lets the unprivileged user enter the directory to chdir there.
    chmod(dir.Path().c_str(), 0755);
    ChildOptions options = Shell("id -u; id -G; pwd; echo e >&2; read line; echo \"$line\"");
    options.user = "nobody";
    options.workDir = std::filesystem::canonical(dir.Path());
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    // The input is written and the write end closed before the run, so read gets one line and then
    // end of file.
    ASSERT_EQ(write(in[1], "typed\n", 6), 6);
    close(in[1]);
    options.stdinFd = in[0];
    const ChildResult run = RunChild(options);
    close(in[0]);
    const std::string id = std::to_string(nobody->pw_uid);
    const std::string group = std::to_string(nobody->pw_gid);
    EXPECT_EQ(run.out, id + "\n" + group + "\n" + options.workDir.string() + "\ntyped\n");
    EXPECT_EQ(run.err, "e\n");
    EXPECT_EQ(run.status, 0);

    // An unknown user fails in the parent before any fork, so nothing is started.
    options.user = "no-such-user-here";
    EXPECT_FALSE(RunChild(options).started);
}

TEST(ChildProcess, ProgramThatCannotStart) {
    // Nothing runs at that path, so the spawn itself fails and no status is recorded.
    const ChildResult run = RunChild({.argv = {"/nonexistent/program"}});
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.err, "cannot start /nonexistent/program");
    EXPECT_EQ(run.status, -1);
}

} // namespace
