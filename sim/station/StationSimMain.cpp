// station-sim: brings up a simulated station and runs one command inside it.

#include "sim/station/SimStation.h"
#include "sim/station/StationFile.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// station-sim's own failures, apart from the command's statuses (the
// convention of env, timeout and xargs).
constexpr int kStationFailed = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

// A command that outlives a forwarded signal by this much is killed.
constexpr unsigned kDefaultGraceSeconds = 10;
constexpr std::chrono::seconds kKillLimit{5};

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Unplug and re-plug the emulated USB devices; not passed on.
const int kPlugSignals[] = {SIGUSR1, SIGUSR2};

const char kUsage[] =
    "usage: station-sim [--station FILE] [--record DIR] [--grace SECONDS] [--verbose]\n"
    "                   [--] COMMAND [ARGS...]\n"
    "       station-sim --print-default\n"
    "       station-sim --help\n"
    "\n"
    "Brings up a simulated station (a private pcscd with simulated USB readers,\n"
    "simulated serial readers on COM links, a simulated USB reader for rkt), runs\n"
    "COMMAND in it with PCSCLITE_CSOCK_NAME, COM_PORT_DIR and READER_DRIVER_DIR set,\n"
    "and takes the station down again when COMMAND ends. Options come before\n"
    "COMMAND; \"--\" ends them, and may be left out when COMMAND does not start\n"
    "with \"-\". A value follows its option as the next argument or after \"=\"\n"
    "(--station=FILE).\n"
    "\n"
    "  --station FILE   the readers to simulate (default: the built-in station,\n"
    "                   which --print-default prints in the station file format)\n"
    "  --record DIR     when COMMAND has ended, write the firmware images the\n"
    "                   readers received and the pages of their cards into DIR\n"
    "                   (usb-NAME.bin, COMn.bin, cards.txt)\n"
    "  --grace SECONDS  how long COMMAND may take to end after a passed-on signal\n"
    "                   before it is killed (default 10, at most 3600)\n"
    "  -v, --verbose    list the station's readers on standard error\n"
    "  --print-default  print the built-in station in the station file format\n"
    "                   and exit\n"
    "  -h, --help       print this help and exit\n"
    "\n"
    "Exit status: COMMAND's status, 128+N if a signal N ended it; 125 when the\n"
    "station could not be brought up or the arguments or station file are wrong;\n"
    "126 when COMMAND cannot be run, 127 when it is not found. SIGINT, SIGTERM,\n"
    "SIGHUP and SIGQUIT are passed on to COMMAND, and station-sim ends when COMMAND\n"
    "has ended. SIGUSR1 pulls the station's emulated USB devices out, SIGUSR2 plugs\n"
    "them back in (a station with emulated USB needs the kernel's vhci-hcd and root).\n"
    "COMMAND gets STATION_SIM_START, the moment plug-at and unplug-at count from\n"
    "(seconds since the epoch).\n";

struct Options {
    std::optional<std::string> stationFile;
    std::optional<std::string> recordDir;
    bool verbose = false;
    std::chrono::seconds grace{kDefaultGraceSeconds};
    bool printDefault = false;
    std::vector<std::string> command;
};

int Refuse(const std::string &why) {
    std::fprintf(stderr, "station-sim: %s\n%s", why.c_str(), kUsage);
    return kStationFailed;
}

enum LongOnly { kStation = 256, kRecord, kGrace, kPrintDefault };

// getopt_long, as the kit's other programs read their options: "--name
// value" and "--name=value", "--" to end them. The command is what follows
// the options; "+" keeps getopt from looking for options inside it.
std::optional<int> ParseOptions(int argc, char **argv, Options *options) {
    static const option kOptions[] = {
        {"station", required_argument, nullptr, kStation},
        {"record", required_argument, nullptr, kRecord},
        {"grace", required_argument, nullptr, kGrace},
        {"verbose", no_argument, nullptr, 'v'},
        {"print-default", no_argument, nullptr, kPrintDefault},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // our own words, followed by the usage
    for (int c; (c = getopt_long(argc, argv, "+:hv", kOptions, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        case 'v':
            options->verbose = true;
            break;
        case kPrintDefault:
            options->printDefault = true;
            break;
        case kStation:
            options->stationFile = optarg;
            break;
        case kRecord:
            options->recordDir = optarg;
            break;
        case kGrace: {
            char *end = nullptr;
            const unsigned long seconds = std::strtoul(optarg, &end, 10);
            if (!*optarg || *end || seconds > 3600)
                return Refuse("--grace takes a number of seconds up to 3600");
            options->grace = std::chrono::seconds(seconds);
            break;
        }
        case ':':
            return Refuse(std::string("\"") + argv[optind - 1] + "\" needs a value");
        default: // an unknown short option is named by optopt, a long one by its argument
            return Refuse(
                "unexpected argument \"" +
                (optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1]) + "\"");
        }
    }
    for (int i = optind; i < argc; ++i)
        options->command.emplace_back(argv[i]);
    if (options->printDefault)
        return std::nullopt;
    if (options->command.empty())
        return Refuse("no command after \"--\"");
    return std::nullopt;
}

bool LoadStation(const Options &options, stationsim::StationDescription *description,
                 std::string *why) {
    if (!options.stationFile) {
        *description = stationsim::DefaultStation();
        return true;
    }
    std::ifstream in(*options.stationFile, std::ios::binary);
    if (!in) {
        *why = "cannot read the station file " + *options.stationFile + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return stationsim::ParseStation(text.str(), *options.stationFile, description, why);
}

int StatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return kStationFailed;
}

// Signals arrive through a descriptor, so the one thread that waits for the
// command sees them in order with its end, and the simulators' threads
// (which inherit the mask) never run a handler.
int BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals)
        sigaddset(&set, sig);
    for (int sig : kPlugSignals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The next stop signal, if one is pending.
std::optional<signalfd_siginfo> TakeSignal(int fd) {
    signalfd_siginfo info{};
    if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return std::nullopt;
    return info;
}

std::vector<std::string> CommandEnvironment(const stationsim::SimStation &station) {
    const std::vector<std::string> overrides = station.Environment();
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string &o : overrides)
            replaced |= entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

std::vector<char *> Pointers(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the command with default signal handling and an empty mask, as if
// station-sim were not there.
int Spawn(std::vector<std::string> command, std::vector<std::string> env, pid_t *pid) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : kStopSignals)
        sigaddset(&defaults, sig);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> argv = Pointers(command);
    std::vector<char *> envp = Pointers(env);
    // posix_spawnp looks the name up in station-sim's own PATH.
    const int rc = posix_spawnp(pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    return rc;
}

bool WaitReadable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int n = poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (n >= 0 || errno != EINTR)
            return n > 0;
    }
}

// Waits for the command to end, passing stop signals on to it. Returns its
// wait status.
void Replug(stationsim::SimStation &station, int signal) {
    std::string why;
    if (signal == SIGUSR1)
        station.PullOutAll();
    else if (!station.PlugInAll(&why))
        std::fprintf(stderr, "station-sim: cannot plug the USB devices back in: %s\n", why.c_str());
}

int SuperviseCommand(pid_t pid, int signals, std::chrono::seconds grace,
                     stationsim::SimStation &station) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Without pidfds (kernels before 5.3) the command is only waited for.
    std::optional<std::chrono::steady_clock::time_point> killAt;
    while (pidfd >= 0) {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {signals, POLLIN, 0}};
        int timeout = -1;
        if (killAt)
            timeout = static_cast<int>(
                std::max<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   *killAt - std::chrono::steady_clock::now())
                                   .count(),
                               0));
        const int n = poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            while (auto info = TakeSignal(signals)) {
                if (info->ssi_signo == SIGUSR1 || info->ssi_signo == SIGUSR2) {
                    Replug(station, static_cast<int>(info->ssi_signo));
                    continue;
                }
                // A terminal's Ctrl-C comes from the kernel to the whole
                // foreground group, the command included: it needs no second.
                if (info->ssi_code != SI_KERNEL)
                    kill(pid, static_cast<int>(info->ssi_signo));
                if (!killAt)
                    killAt = std::chrono::steady_clock::now() + grace;
            }
            continue;
        }
        if (n == 0 && killAt) {
            std::fputs("station-sim: the command did not end after the signal; killing it\n",
                       stderr);
            kill(pid, SIGKILL);
            WaitReadable(pidfd, kKillLimit);
            break;
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int RunInStation(const Options &options, const stationsim::StationDescription &description,
                 int signals) {
    stationsim::SimStation station(description);
    std::string why;
    if (!station.Start(&why)) {
        std::fprintf(stderr, "station-sim: the station could not be brought up: %s\n", why.c_str());
        return kStationFailed;
    }
    if (options.verbose) {
        std::fprintf(stderr, "station-sim: station up in %s\n", station.Dir().c_str());
        for (const std::string &line : station.Describe())
            std::fprintf(stderr, "station-sim:   %s\n", line.c_str());
    }
    // A stop signal during the bring-up ends the run before the command starts.
    while (auto info = TakeSignal(signals))
        if (info->ssi_signo != SIGUSR1 && info->ssi_signo != SIGUSR2)
            return 128 + static_cast<int>(info->ssi_signo);

    pid_t pid = -1;
    // plug-at and unplug-at count from here; the command learns the moment
    // (seconds since the epoch) to relate its own times to them.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> env = CommandEnvironment(station);
    char startText[64];
    std::snprintf(
        startText, sizeof startText, "STATION_SIM_START=%.3f",
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    env.emplace_back(startText);
    const int rc = Spawn(options.command, env, &pid);
    if (rc != 0) {
        std::fprintf(stderr, "station-sim: cannot run %s: %s\n", options.command[0].c_str(),
                     std::strerror(rc));
        return rc == ENOENT ? kNotFound : kCannotRun;
    }
    station.StartPlugClock(start);
    const int status = StatusOf(SuperviseCommand(pid, signals, options.grace, station));
    if (options.recordDir && !station.Record(*options.recordDir, &why))
        std::fprintf(stderr, "station-sim: %s\n", why.c_str());
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // A reader of our output that went away must not end us before the
    // station is down; the command gets the default back.
    std::signal(SIGPIPE, SIG_IGN);
    const int signals = BlockStopSignals();
    if (signals < 0) {
        std::perror("station-sim: signalfd");
        return kStationFailed;
    }
    Options options;
    if (auto done = ParseOptions(argc, argv, &options))
        return *done;
    if (options.printDefault) {
        const std::string_view text = stationsim::DefaultStationText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    stationsim::StationDescription description;
    std::string why;
    if (!LoadStation(options, &description, &why)) {
        std::fprintf(stderr, "station-sim: %s\n", why.c_str());
        return kStationFailed;
    }
    return RunInStation(options, description, signals);
}
