/*
 * Tests station-sim itself. It covers the environment of the default station (pcscd socket, COM
 * links, driver directory, reader list), station files choosing the readers, and silent ports. It
 * checks how the command's exit status and stop signals pass through, the kill after the grace,
 * bring-up and usage failures ending with status 125, and the `--print-default` round trip. The
 * test binary also provides `--list-readers` and `--catch-stop-signal` for scripts run inside the
 * station. Every test ends with ExpectNothingLeft, which depends on AdoptOrphans having been
 * called in main.
 */
#include "tests/sim/StationProcess.h"
#include "tests/support/TempDir.h"

#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

using namespace stationtest;
using testsupport::TempDir;

namespace {

// Run inside the station by the tests: lists what pcscd lists, one name a line.
int ListReaders() {
    // Returns 1 with the error on stderr when no context can be established, as when no pcscd is
    // reachable.
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "SCardEstablishContext: %s\n", pcsc_stringify_error(rv));
        return 1;
    }
    DWORD length = 0;
    // The first call only asks for the length, and the second fills a buffer of that size. If the
    // first call fails, the second is skipped and its error is reported.
    rv = SCardListReaders(context, nullptr, nullptr, &length);
    std::string names(length, '\0');
    if (rv == SCARD_S_SUCCESS)
        rv = SCardListReaders(context, nullptr, names.data(), &length);
    // The context is released before the error check, so it is released on both outcomes.
    SCardReleaseContext(context);
    if (rv != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "SCardListReaders: %s\n", pcsc_stringify_error(rv));
        return 1;
    }
    // The reader names come as NUL-terminated strings one after another, ended by an empty one;
    // each step skips a name and its NUL, and the empty name stops the loop.
    for (const char *name = names.c_str(); *name; name += std::strlen(name) + 1)
        std::printf("%s\n", name);
    return 0;
}

// Run inside the station: waits for one stop signal, says which, exits 7.
int CatchStopSignal() {
    // The four signals are blocked before "ready" is printed, so one sent after the test sees that
    // line stays pending for sigwait instead of ending the process.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::printf("ready\n");
    // stdout is a pipe here and so buffered; without the flush the test would not see "ready"
    // until exit.
    std::fflush(stdout);
    int received = 0;
    sigwait(&set, &received);
    std::printf("got %d\n", received);
    // Status 7 cannot be mistaken for death by a signal, which station-sim reports as 128 plus the
    // signal number.
    return 7;
}

std::string SelfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

class StationSim : public ::testing::Test {
  protected:
    // What every run must leave: no process, and nothing in its TMPDIR (the
    // station's directory with its COM links and sockets is the only thing
    // station-sim creates there).
    void ExpectNothingLeft(const StationRun &run) {
        EXPECT_FALSE(run.hung) << "station-sim did not end\nstderr: " << run.err;
        const auto processes = LeftoverProcesses();
        EXPECT_TRUE(processes.empty()) << "left running: " << ::testing::PrintToString(processes);
        const auto entries = Entries(tmp.Path());
        EXPECT_TRUE(entries.empty()) << "left in TMPDIR: " << ::testing::PrintToString(entries);
    }

    StationRun Run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                   const std::string &readyLine = "", int signal = 0) {
        return RunStationSim(args, tmp.Path(), env, readyLine, signal);
    }

    TempDir tmp{"station-sim-test"};
    TempDir files{"station-sim-files"};
};

TEST_F(StationSim, CommandRunsInTheDefaultStation) {
    // The script prints the socket, COM and driver directory paths, then "socket" if the socket
    // exists. It then prints each COM link with the first 9 characters of its target, so
    // `/dev/pts/5` shows as `/dev/pts/`. Last come the driver directory's entries and the readers
    // pcscd lists, from this binary as $0.
    const StationRun run = Run({"--", "sh", "-c",
                                "echo \"$PCSCLITE_CSOCK_NAME\"; echo \"$COM_PORT_DIR\"; "
                                "echo \"$READER_DRIVER_DIR\"; "
                                "test -S \"$PCSCLITE_CSOCK_NAME\" && echo socket; "
                                "for c in \"$COM_PORT_DIR\"/*; do "
                                "echo \"${c##*/} $(readlink \"$c\" | cut -c1-9)\"; done; "
                                "ls \"$READER_DRIVER_DIR\"/*; "
                                "\"$0\" --list-readers",
                                SelfPath()});
    EXPECT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string csock, comDir, driverDir;
    std::getline(lines, csock);
    std::getline(lines, comDir);
    std::getline(lines, driverDir);
    // The station's directory is the COM directory's parent and must sit directly in TMPDIR. The
    // socket lies two levels below it and the driver directory one.
    const std::filesystem::path stationDir = std::filesystem::path(comDir).parent_path();
    EXPECT_EQ(stationDir.parent_path(), tmp.Path()) << run.out;
    EXPECT_EQ(std::filesystem::path(csock).parent_path().parent_path(), stationDir);
    EXPECT_EQ(std::filesystem::path(driverDir).parent_path(), stationDir);
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "socket\n"
                    "COM1 /dev/pts/\n"
                    "COM3 /dev/pts/\n"
                    "COM4 /dev/pts/\n"
                    "VarnexUSB\n"
                    "Varnex Series USB Reader 00 00\n"
                    // the first reader of its driver, libccid
                    "NFC USB Reader 00000000 00 00\n");
    ExpectNothingLeft(run);
    // The station's directory must be gone after the run, not just emptied.
    EXPECT_FALSE(std::filesystem::exists(stationDir));
}

TEST_F(StationSim, StationFileDecidesTheReaders) {
    // A station with one PC/SC reader without a card and an NFC serial reader on COM9. The
    // expected output is one COM link and one listed reader.
    testsupport::WriteFile(files / "two.station",
                           "[other-pcsc]\nname = Bench Reader\ncard = absent\n"
                           "[nfc-serial]\ncom = 9\n");
    const std::string station = (files / "two.station").string();
    const StationRun run =
        Run({"--station", station, "--", "sh", "-c",
             "ls \"$COM_PORT_DIR\"; ls \"$READER_DRIVER_DIR\"; \"$0\" --list-readers", SelfPath()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "COM9\nBench Reader 00 00\n");
    ExpectNothingLeft(run);
}

TEST_F(StationSim, SilentPortsAreTerminalsThatAnswerNothing) {
    // Two silent ports. The script checks COM5 is a terminal and sets COM12 to raw at 9600 baud.
    // It sends a command to COM12 and counts what arrives within one second, which must be 0
    // bytes.
    testsupport::WriteFile(files / "silent.station", "[silent]\nport = COM5\nport = COM12\n");
    const std::string station = (files / "silent.station").string();
    // A command sent to a silent port gets no byte back within a second.
    const StationRun run =
        Run({"--station", station, "--verbose", "--", "sh", "-c",
             "cd \"$COM_PORT_DIR\" && ls && test -t 0 < COM5 && "
             "stty raw -echo 9600 < COM12 && printf 0av > COM12 && timeout 1 head -c 1 < COM12 "
             "| wc -c"});
    EXPECT_EQ(run.status, 0) << run.err;
    // ls sorts COM12 before COM5.
    EXPECT_EQ(run.out, "COM12\nCOM5\n0\n");
    EXPECT_NE(run.err.find("COM12: silent port (opens, nothing answers)"), std::string::npos)
        << run.err;
    ExpectNothingLeft(run);
}

TEST_F(StationSim, ExitStatusIsTheCommands) {
    // A script without an execute bit must give 126, as a missing command gives 127. A command
    // killed by a signal gives 128 plus its number, as shells report.
    testsupport::WriteFile(files / "not-executable", "#!/bin/sh\n");
    const std::string notExecutable = (files / "not-executable").string();
    const struct {
        std::vector<std::string> command;
        int status;
    } cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "exit 255"}, 255},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {{"no-such-command-anywhere"}, 127},
        {{notExecutable}, 126},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.command));
        std::vector<std::string> args = {"--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const StationRun run = Run(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        ExpectNothingLeft(run);
    }
}

TEST_F(StationSim, StopSignalsGoToTheCommandAndTheStationComesDown) {
    // exec replaces the shell with this binary ($0), so the signal reaches CatchStopSignal
    // directly.
    const std::string catches = "exec \"$0\" --catch-stop-signal";
    const struct {
        int signal;
        std::string script;
        int status;
        std::string out;
    } cases[] = {
        {SIGINT, catches, 7, "ready\ngot 2\n"},
        {SIGTERM, catches, 7, "ready\ngot 15\n"},
        {SIGHUP, catches, 7, "ready\ngot 1\n"},
        {SIGQUIT, catches, 7, "ready\ngot 3\n"},
        {SIGINT, "echo ready; exec sleep 30", 128 + SIGINT, "ready\n"},
        {SIGTERM, "echo ready; exec sleep 30", 128 + SIGTERM, "ready\n"},
        {SIGHUP, "echo ready; exec sleep 30", 128 + SIGHUP, "ready\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + ": " + c.script);
        // Each case waits for the "ready" line before sending its signal. With `exec sleep 30` the
        // sleep dies of the signal, giving 128 plus its number, and prints nothing more.
        const StationRun run = Run({"--", "sh", "-c", c.script, SelfPath()}, {}, "ready", c.signal);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
        ExpectNothingLeft(run);
    }
}

// pcscd's stand-in sends the signal while station-sim waits for it to list
// the readers, so the signal is certain to come during the bring-up.
TEST_F(StationSim, StopSignalDuringTheBringUpEndsTheRunBeforeTheCommand) {
    const std::filesystem::path wrapper = files / "pcscd";
    // The wrapper sends SIGTERM to its parent, station-sim, and then becomes the real pcscd, so
    // the signal arrives while the station is still coming up.
    testsupport::WriteFile(wrapper, "#!/bin/sh\nkill -TERM $PPID\nexec /usr/sbin/pcscd \"$@\"\n");
    // owner_all sets the execute bit the wrapper needs in order to run as KIT_PCSCD.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    const StationRun run =
        Run({"--", "sh", "-c", "echo command ran"}, {"KIT_PCSCD=" + wrapper.string()});
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_EQ(run.out, "");
    ExpectNothingLeft(run);
}

TEST_F(StationSim, CommandThatIgnoresTheSignalIsKilledAfterTheGrace) {
    // The command ignores SIGTERM, so station-sim must wait the 1-second grace and then kill it.
    // The elapsed time checks it did not kill early, and status 128 + SIGKILL checks the kill.
    const auto start = std::chrono::steady_clock::now();
    const StationRun run =
        Run({"--grace", "1", "--", "sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}, {},
            "ready", SIGTERM);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
        << "killed before the grace ran out";
    EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
    EXPECT_NE(run.err.find("did not end after the signal"), std::string::npos) << run.err;
    ExpectNothingLeft(run);
}

TEST_F(StationSim, StationThatCannotComeUpIsStatus125) {
    // Three station files that fail in different ways: an unknown fault command, a baud rate not
    // in the allowed set, and a reader on an emulated USB cable.
    testsupport::WriteFile(files / "bad.station", "[nfc-serial]\ncom = 4\nfault = silence Nope\n");
    testsupport::WriteFile(files / "typo.station", "[nfc-serial]\ncom = 4\nbaud = 9601\n");
    testsupport::WriteFile(files / "usb.station", "[nfc-serial]\ncable = acm\n");
    const std::string bad = (files / "bad.station").string();
    const std::string typo = (files / "typo.station").string();
    const std::string usb = (files / "usb.station").string();
    // Each expected error only has to be a prefix of stderr (rfind at 0). Bring-up failures, file
    // errors and usage errors all share status 125 and print nothing on stdout.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string error;
    } cases[] = {
        {{"--", "true"},
         {"KIT_IFDSIM=/nonexistent/libifdsim.so"},
         "station-sim: the station could not be brought up: reader driver /nonexistent"},
        {{"--", "true"},
         {"KIT_PCSCD=/bin/false"},
         "station-sim: the station could not be brought up: "},
        {{"--station", bad, "--", "true"},
         {},
         "station-sim: the station could not be brought up: " + bad +
             ":3: the NFC serial reader on COM4 has no command \"Nope\""},
        {{"--station", typo, "--", "true"}, {}, "station-sim: " + typo + ":3: baud is one of"},
        {{"--station", usb, "--", "true"},
         {"KIT_VHCI_DIR=" + (files / "no-vhci_hcd.0").string()},
         "station-sim: the station could not be brought up: " + usb +
             " has devices on emulated USB; emulated USB devices need the kernel's vhci-hcd ("},
        {{"--station", typo + ".missing", "--", "true"},
         {},
         "station-sim: cannot read the station file"},
        {{"--colour", "--", "true"}, {}, "station-sim: unexpected argument \"--colour\"\nusage:"},
        {{"--"}, {}, "station-sim: no command after \"--\"\nusage:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
        const StationRun run = Run(c.args, c.env);
        EXPECT_EQ(run.status, 125);
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
        ExpectNothingLeft(run);
    }
}

TEST_F(StationSim, PrintDefaultGivesAStationFileOfTheDefaultStation) {
    // The printed default is saved as a station file and run with `--verbose`, alongside a run of
    // the built-in default.
    const StationRun printed = Run({"--print-default"});
    EXPECT_EQ(printed.status, 0);
    testsupport::WriteFile(files / "printed.station", printed.out);
    const std::string station = (files / "printed.station").string();
    const StationRun run = Run({"--station", station, "--verbose", "--", "true"});
    const StationRun builtIn = Run({"--verbose", "--", "true"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The listing names the station's directory on its first line.
    const auto readers = [](const std::string &err) { return err.substr(err.find('\n') + 1); };
    EXPECT_EQ(readers(run.err), readers(builtIn.err));
    EXPECT_NE(readers(run.err).find("COM3: Varnex Series serial reader at 115200"),
              std::string::npos)
        << run.err;
    ExpectNothingLeft(run);
}

} // namespace

int main(int argc, char **argv) {
    // The helper modes are chosen before AdoptOrphans and gtest start, so a run of the binary
    // inside the station does no test setup.
    if (argc == 2 && std::strcmp(argv[1], "--list-readers") == 0)
        return ListReaders();
    if (argc == 2 && std::strcmp(argv[1], "--catch-stop-signal") == 0)
        return CatchStopSignal();
    AdoptOrphans();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
