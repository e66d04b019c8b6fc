/*
 * Checks the single-instance lock under a private XDG_RUNTIME_DIR: where its file lives, that a
 * second holder in another process or in this one is refused, and that a killed holder releases
 * it.
 */
#include "ui/SingleInstance.h"
#include "tests/support/TempDir.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1); }

    // A child process that holds the lock until it is killed; returns once it
    // holds it.
    pid_t HoldInChild() {
        // The pipe makes the parent wait until the child really holds the lock, so the refusal the
        // test expects does not race the child's start.
        int ready[2];
        if (pipe(ready) != 0)
            return -1;
        const pid_t pid = fork();
        // The child reports '1' or '0' and then sleeps in pause() until it is killed, never
        // returning into the test code.
        if (pid == 0) {
            close(ready[0]);
            SingleInstance held(kTavistoInstanceName);
            const char answer = held.Acquired() ? '1' : '0';
            if (write(ready[1], &answer, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char answer = 0;
        // Blocks until the child answers. If the child dies first, read returns 0 and both
        // expectations fail.
        EXPECT_EQ(read(ready[0], &answer, 1), 1);
        EXPECT_EQ(answer, '1');
        close(ready[0]);
        return pid;
    }

    testsupport::TempDir dir_{"instance"};
};

TEST_F(SingleInstanceTest, LockLivesInTheRuntimeDirectory) {
    EXPECT_EQ(SingleInstance::LockPath(kTavistoInstanceName), (dir_ / "Tavisto App").string());
    unsetenv("XDG_RUNTIME_DIR");
    // Without the variable the lock falls back to /tmp.
    EXPECT_EQ(SingleInstance::LockPath(kTavistoInstanceName), "/tmp/Tavisto App");
}

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstProcessDies) {
    const pid_t first = HoldInChild();
    ASSERT_GT(first, 0);
    {
        SingleInstance second(kTavistoInstanceName);
        EXPECT_FALSE(second.Acquired());
    }
    // Killed without a chance to clean up: the kernel drops the lock.
    kill(first, SIGKILL);
    int status = 0;
    // Reaping the child makes sure it is gone before the third holder tries.
    ASSERT_EQ(waitpid(first, &status, 0), first);
    SingleInstance third(kTavistoInstanceName);
    EXPECT_TRUE(third.Acquired());
}

TEST_F(SingleInstanceTest, AHolderInTheSameProcessCounts) {
    SingleInstance first(kTavistoInstanceName);
    ASSERT_TRUE(first.Acquired());
    SingleInstance second(kTavistoInstanceName);
    EXPECT_FALSE(second.Acquired());
}

} // namespace
