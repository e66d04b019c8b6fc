/*
 * Starts a private pcscd for the simulator's readers and waits, through the PC/SC client API,
 * until pcscd shows them. Start writes a reader.conf naming each reader's socket or serial line
 * and its driver, and writes a libccid Info.plist with the escape bit set when CcidSerial readers
 * exist. It then binds pcscd's client socket itself and forks pcscd, handing it that socket
 * through LISTEN_FDS/LISTEN_PID, with stdout and stderr in pcscd.log. Stop and Exited reap the
 * child, close its pidfd and remove the socket file, so Start can run again. WaitForReaders and
 * WaitForReaderState each open their own context and loop on SCardGetStatusChange until a
 * deadline.
 */
#include "sim/pcsc/PrivatePcscd.h"

#include <PCSC/winscard.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Start copies this environment into the child's, dropping the socket-activation and
// drop-directory variables.
extern char **environ;

namespace pcscsim {

namespace {

// pcscd ends within a few hundred milliseconds of SIGTERM (it closes every
// reader first); SIGKILL after this.
constexpr int kTermLimitMs = 5000;
// How long Stop polls after SIGKILL; the waitpid that follows blocks without a limit.
constexpr int kKillLimitMs = 5000;
// pcscd needs this directory for its pid file, even when its socket comes from us.
const char *const kPcscdRunDir = "/run/pcscd";

// Reads errno at the moment of the call, so it must run right after the failing system call.
std::string Errno(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// KIT_PCSCD wins when set and non-empty, then the first executable of three fixed paths; a bare
// "pcscd" is left for Start to look up on PATH.
std::string FindPcscd() {
    if (const char *path = std::getenv("KIT_PCSCD"); path && *path)
        return path;
    for (const char *candidate : {"/usr/sbin/pcscd", "/usr/local/sbin/pcscd", "/sbin/pcscd"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return "pcscd";
}

// Writes one entry per reader, or only the readers whose index appears in readers when that is
// non-null. The name goes inside quotes on one line, so an empty name or one holding a quote or
// newline is refused.
bool WriteReaderConf(const std::filesystem::path &file, const Simulator &sim,
                     const std::filesystem::path &driver, const std::vector<std::size_t> *readers,
                     std::string *why) {
    std::ofstream out(file, std::ios::trunc);
    for (std::size_t i = 0; i < sim.ReaderCount(); ++i) {
        if (readers && std::find(readers->begin(), readers->end(), i) == readers->end())
            continue;
        const bool ccid = sim.Script(i).driver == ReaderDriver::CcidSerial;
        const std::string name = sim.Script(i).friendlyName;
        if (name.empty() || name.find_first_of("\"\n") != std::string::npos) {
            *why = "reader " + std::to_string(i) + ": a friendly name needs text without quotes";
            return false;
        }
        // libccid splits DEVICENAME "device:model" at its first colon, so it
        // gets the pseudo-terminal itself rather than a link in a directory
        // whose path might hold one.
        std::error_code ec;
        const std::filesystem::path device =
            ccid ? std::filesystem::read_symlink(sim.SocketPath(i), ec) : sim.SocketPath(i);
        // ec can only be set by read_symlink. A colon is refused only on the CCID device path,
        // because only libccid splits DEVICENAME.
        if (ec || (ccid && device.string().find(':') != std::string::npos)) {
            *why = "reader " + std::to_string(i) + ": no serial line to name in reader.conf";
            return false;
        }
        // CHANNELID ends an entry, so it comes last.
        out << "FRIENDLYNAME \"" << name << "\"\n"
            << "DEVICENAME " << device.string() << "\n"
            << "LIBPATH " << (ccid ? CcidDriverPath() : driver).string() << "\n"
            << "CHANNELID " << i << "\n\n";
    }
    // The stream is first checked here, after close has flushed it, so a file that never opened
    // and a failed write both end up in this one error.
    out.close();
    if (!out) {
        *why = "cannot write " + file.string();
        return false;
    }
    return true;
}

// Whether the station has CcidSerial readers, and whether they allow the
// escape; false with a reason when they disagree.
bool CcidEscapeOption(const Simulator &sim, bool *any, bool *allowed, std::string *why) {
    *any = false;
    for (std::size_t i = 0; i < sim.ReaderCount(); ++i) {
        const ReaderScript script = sim.Script(i);
        if (script.driver != ReaderDriver::CcidSerial)
            continue;
        // *allowed is read only once *any is true, so its value on entry does not matter. With no
        // CcidSerial reader, *any stays false and *allowed is left as it was.
        if (*any && *allowed != script.ccidEscape) {
            *why = "the CCID readers of one pcscd share libccid's options: their escape "
                   "settings must agree";
            return false;
        }
        *any = true;
        *allowed = script.ccidEscape;
    }
    return true;
}

// <dropDir>/ifd-ccid.bundle/Contents/Info.plist, where libccid looks when
// PCSCLITE_HP_DROPDIR names <dropDir>.
bool WriteCcidInfoPlist(const std::filesystem::path &dropDir, bool escapeAllowed,
                        std::string *why) {
    // Copies the installed libccid plist whole and changes only the ifdDriverOptions value. The
    // copy goes into the drop directory, leaving the installed file as it is.
    const std::filesystem::path source = CcidInfoPlistPath();
    std::ifstream in(source);
    std::stringstream text;
    text << in.rdbuf();
    std::string plist = text.str();
    // A missing file fails the stream, and an empty file is refused as well.
    if (!in || plist.empty()) {
        *why = "cannot read libccid's " + source.string();
        return false;
    }
    if (!SetCcidEscapeOption(plist, escapeAllowed)) {
        *why = source.string() + " has no ifdDriverOptions";
        return false;
    }
    const std::filesystem::path contents = dropDir / "ifd-ccid.bundle" / "Contents";
    std::error_code ec;
    std::filesystem::create_directories(contents, ec);
    std::ofstream out(contents / "Info.plist", std::ios::trunc);
    out << plist;
    out.close();
    // ec is checked only after the write, so a directory that could not be created shows up as a
    // failure to write the plist.
    if (ec || !out) {
        *why = "cannot write " + (contents / "Info.plist").string();
        return false;
    }
    return true;
}

int BindClientSocket(const std::filesystem::path &path, std::string *why) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path must hold the path plus its terminating NUL, hence >= rather than >.
    if (text.size() >= sizeof addr.sun_path) {
        *why = "pcscd socket path too long: " + text;
        return -1;
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    // Removes a socket file left by an earlier run, which would otherwise make bind fail. Its
    // result is ignored because the file is usually absent.
    unlink(text.c_str());
    // SOCK_CLOEXEC stops the parent's copy from leaking into other children. The forked child
    // clears the flag on fd 3 itself.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        *why = Errno("cannot bind " + text);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Writes the decimal digits of value over the placeholder at the end of text;
// used in the forked child, where only async-signal-safe work is allowed.
void PutPid(char *digits, std::size_t width, pid_t value) {
    // Digits are made in reverse, then copied forward, at most width of them. A NUL is then
    // written at digits[i], which can be digits[width], so that byte must be writable. For pid
    // 4321 the reversed digits are "1234", "4321" is written and the NUL cuts off the rest of the
    // zero placeholder.
    char reversed[24];
    std::size_t n = 0;
    auto v = static_cast<unsigned long>(value);
    do {
        reversed[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < sizeof reversed);
    std::size_t i = 0;
    for (; i < n && i < width; ++i)
        digits[i] = reversed[n - 1 - i];
    digits[i] = '\0';
}

// A pidfd turns readable when its process exits. True only in that case; false on timeout or a
// poll error. An EINTR restarts the wait with the full limit.
bool WaitExit(int pidfd, int limitMs) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int n = poll(&p, 1, limitMs);
        if (n >= 0)
            return n > 0;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

// Parses the first <string> value after the ifdDriverOptions key as hex, which strtoul with base
// 16 also accepts with a 0x prefix. It sets or clears bit 0 and writes the value back as 0x%04lX,
// so "0x0005" with allowed false becomes "0x0004". An empty value or one with trailing characters
// returns false and leaves plist unchanged.
bool SetCcidEscapeOption(std::string &plist, bool allowed) {
    constexpr std::string_view kKey = "<key>ifdDriverOptions</key>";
    constexpr std::string_view kOpen = "<string>";
    const std::size_t key = plist.find(kKey);
    if (key == std::string::npos)
        return false;
    const std::size_t open = plist.find(kOpen, key + kKey.size());
    const std::size_t close = plist.find("</string>", open);
    if (open == std::string::npos || close == std::string::npos)
        return false;
    const std::size_t value = open + kOpen.size();
    const std::string old = plist.substr(value, close - value);
    char *end = nullptr;
    unsigned long options = std::strtoul(old.c_str(), &end, 16);
    if (old.empty() || *end != '\0')
        return false;
    options = allowed ? options | 0x0001 : options & ~0x0001UL;
    char text[16];
    std::snprintf(text, sizeof text, "0x%04lX", options);
    plist.replace(value, close - value, text);
    return true;
}

std::filesystem::path CcidDriverPath() {
    if (const char *path = std::getenv("KIT_LIBCCIDTWIN"); path && *path)
        return path;
    return "/usr/lib/pcsc/drivers/serial/libccidtwin.so";
}

std::filesystem::path CcidInfoPlistPath() {
    if (const char *path = std::getenv("KIT_LIBCCID_PLIST"); path && *path)
        return path;
    return "/etc/libccid_Info.plist";
}

// As with the other driver paths, a non-empty environment variable overrides the compiled-in
// default.
std::filesystem::path DefaultDriverPath() {
    if (const char *path = std::getenv("KIT_IFDSIM"); path && *path)
        return path;
    return KIT_IFDSIM_PATH;
}

PrivatePcscd::PrivatePcscd(std::filesystem::path dir) : dir_(std::move(dir)) {}

PrivatePcscd::~PrivatePcscd() {
    Stop();
}

bool PrivatePcscd::Start(const Simulator &sim, const std::filesystem::path &driver,
                         std::string *why, const std::vector<std::size_t> *readers) {
    // pid_ stays positive until Stop or Exited has reaped the child.
    if (pid_ > 0) {
        *why = "pcscd already running";
        return false;
    }
    std::error_code ec;
    const std::filesystem::path confDir = dir_ / "reader.conf.d";
    std::filesystem::create_directories(confDir, ec);
    if (ec) {
        *why = "cannot create " + confDir.string() + ": " + ec.message();
        return false;
    }
    // Only the driver given for IfdSim readers is checked here. It is checked even when every
    // reader is CcidSerial.
    if (access(driver.c_str(), R_OK) != 0) {
        *why = Errno("reader driver " + driver.string());
        return false;
    }
    bool ccid = false;
    bool escapeAllowed = false;
    if (!CcidEscapeOption(sim, &ccid, &escapeAllowed, why))
        return false;
    const std::filesystem::path dropDir = dir_ / "drivers";
    // The CCID driver and the plist matter only when at least one reader is CcidSerial.
    if (ccid && access(CcidDriverPath().c_str(), R_OK) != 0) {
        *why = Errno("CCID driver " + CcidDriverPath().string());
        return false;
    }
    if (ccid && !WriteCcidInfoPlist(dropDir, escapeAllowed, why))
        return false;
    if (!WriteReaderConf(confDir / "readers.conf", sim, driver, readers, why))
        return false;
    // Failure is not reported here: ec is not checked again.
    std::filesystem::create_directories(kPcscdRunDir, ec);

    // The socket listens before pcscd starts. A client that connects early waits in the backlog
    // until pcscd accepts it, rather than finding no socket.
    const int listenFd = BindClientSocket(SocketPath(), why);
    if (listenFd < 0)
        return false;
    const std::string logPath = (dir_ / "pcscd.log").string();
    // Truncated on each start, so Log shows only the current run.
    const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0) {
        *why = Errno("cannot open " + logPath);
        close(listenFd);
        if (logFd >= 0)
            close(logFd);
        if (nullFd >= 0)
            close(nullFd);
        return false;
    }

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    const std::string program = FindPcscd();
    const std::string confArg = confDir.string();
    std::vector<std::string> argStore = {program,  "--foreground", "--debug",
                                         "--apdu", "--config",     confArg};
    std::vector<char *> argv;
    for (auto &arg : argStore)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    // Inherited LISTEN_* or drop-directory values would reach pcscd alongside the ones set below.
    // They are removed so the child sees only these.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "LISTEN_", 7) != 0 &&
            std::strncmp(*e, "PCSCLITE_HP_DROPDIR=", 20) != 0)
            envStore.emplace_back(*e);
    if (ccid)
        envStore.emplace_back("PCSCLITE_HP_DROPDIR=" + dropDir.string());
    envStore.emplace_back("LISTEN_FDS=1");
    // LISTEN_PID must be the child's own pid, known only after fork. Twenty zeros reserve room
    // that PutPid overwrites in the child, where building a string is not allowed.
    envStore.emplace_back("LISTEN_PID=" + std::string(20, '0'));
    std::vector<char *> envp;
    for (auto &entry : envStore)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Taken after the last emplace_back, because growing envStore could move the string's storage.
    // The placeholder must stay the last entry for back() to find it.
    char *pidDigits = envStore.back().data() + std::strlen("LISTEN_PID=");

    const pid_t pid = fork();
    if (pid < 0) {
        *why = Errno("fork");
        close(listenFd);
        close(logFd);
        close(nullFd);
        return false;
    }
    if (pid == 0) {
        // Socket activation hands the listening socket over as fd 3.
        if (listenFd == 3)
            fcntl(3, F_SETFD, 0);
        else if (dup2(listenFd, 3) < 0)
            _exit(126);
        dup2(nullFd, 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        // Drops every other inherited descriptor, including the originals of the sockets and files
        // just duplicated.
        close_range(4, ~0U, 0);
        sigset_t all;
        sigemptyset(&all);
        // The signal mask survives fork and exec. A blocked SIGTERM would leave Stop waiting until
        // it sends SIGKILL.
        sigprocmask(SIG_SETMASK, &all, nullptr);
        PutPid(pidDigits, 20, getpid());
        // A name with a slash is executed as given; a bare name is looked up on PATH.
        if (std::strchr(argv[0], '/'))
            execve(argv[0], argv.data(), envp.data());
        else
            execvpe(argv[0], argv.data(), envp.data());
        // Exit statuses 126 (fd 3 could not be set) and 127 (exec failed) reach the caller through
        // Exited's message.
        _exit(127);
    }
    close(listenFd);
    close(logFd);
    close(nullFd);
    pid_ = pid;
    // This can be -1, for example on a kernel without pidfd_open. Then Stop sends SIGKILL straight
    // after SIGTERM, and Exited checks without waiting.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return true;
}

void PrivatePcscd::Stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    bool ended = pidfd_ >= 0 && WaitExit(pidfd_, kTermLimitMs);
    if (!ended) {
        kill(pid_, SIGKILL);
        if (pidfd_ >= 0)
            WaitExit(pidfd_, kKillLimitMs);
    }
    int status = 0;
    // Reaps the child, retrying when a signal interrupts. After SIGKILL this blocks until the
    // child is gone.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd_ >= 0)
        close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    // No socket file: a client then gets "no service" at once.
    unlink(SocketPath().c_str());
}

// True, with how filled in, when pcscd was not running or has ended; the child is then reaped and
// its socket removed. False while it still runs after waiting up to grace.
bool PrivatePcscd::Exited(std::string *how, std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        *how = "pcscd is not running";
        return true;
    }
    if (pidfd_ >= 0)
        WaitExit(pidfd_, static_cast<int>(grace.count()));
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    // 0 (still running) and -1 (error) are both treated as not exited.
    if (done != pid_)
        return false;
    if (WIFEXITED(status))
        *how = "pcscd exited with status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        *how = "pcscd was killed by signal " + std::to_string(WTERMSIG(status));
    if (pidfd_ >= 0)
        close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    unlink(SocketPath().c_str());
    return true;
}

// Returns the whole log of the current run, or an empty string when the file is missing.
std::string PrivatePcscd::Log() const {
    std::ifstream in(dir_ / "pcscd.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

std::string PcscError(const char *call, LONG rv) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(rv));
    return std::string(call) + " failed: " + pcsc_stringify_error(rv) + " (" + code + ")";
}

using Clock = std::chrono::steady_clock;

// Clamped to 0 once the deadline has passed, so the callers' deadline checks see exactly 0.
DWORD MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// Holds one PC/SC context and releases it only if it was established. Callers check Result before
// using Handle.
class Context {
  public:
    Context() { rv_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle_); }
    ~Context() {
        if (rv_ == SCARD_S_SUCCESS)
            SCardReleaseContext(handle_);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    LONG Result() const { return rv_; }
    SCARDCONTEXT Handle() const { return handle_; }

  private:
    SCARDCONTEXT handle_ = 0;
    LONG rv_;
};

// Asks for the needed length first, then fills a buffer of that size. The result is a list of
// NUL-terminated names, ended by an empty one. When there are no readers, the empty vector comes
// back with rv holding the error code.
std::vector<std::string> ListReaders(SCARDCONTEXT context, LONG *rv) {
    DWORD length = 0;
    *rv = SCardListReaders(context, nullptr, nullptr, &length);
    if (*rv != SCARD_S_SUCCESS)
        return {};
    std::string buffer(length, '\0');
    *rv = SCardListReaders(context, nullptr, buffer.data(), &length);
    if (*rv != SCARD_S_SUCCESS)
        return {};
    std::vector<std::string> names;
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
        names.emplace_back(buffer.c_str() + at);
        at += names.back().size() + 1;
    }
    return names;
}

// pcscd names a reader "<friendly name> XX 00", XX counting the readers of one driver.
bool NameOf(const std::string &listed, const std::string &friendly) {
    // Six characters of suffix: " XX 00". With friendly "Foo", "Foo 0A 00" matches, but "Foo 0A
    // 01" and "Foo Bar 00" do not.
    if (listed.size() != friendly.size() + 6 || listed.compare(0, friendly.size(), friendly) != 0)
        return false;
    const char *tail = listed.c_str() + friendly.size();
    return tail[0] == ' ' && std::isxdigit(static_cast<unsigned char>(tail[1])) &&
           std::isxdigit(static_cast<unsigned char>(tail[2])) && std::strcmp(tail + 3, " 00") == 0;
}

// Each listed name is used at most once, so two readers with the same friendly name get two
// distinct listed names, in list order. names follows the order of friendlyNames. Extra listed
// readers are ignored, and an empty friendlyNames matches at once.
bool MatchNames(const std::vector<std::string> &friendlyNames,
                const std::vector<std::string> &listed, std::vector<std::string> *names) {
    std::vector<bool> used(listed.size(), false);
    names->clear();
    for (const std::string &friendly : friendlyNames) {
        bool found = false;
        for (std::size_t i = 0; i < listed.size() && !found; ++i) {
            if (!used[i] && NameOf(listed[i], friendly)) {
                used[i] = true;
                names->push_back(listed[i]);
                found = true;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

std::string Joined(const std::vector<std::string> &names) {
    if (names.empty())
        return "(none)";
    std::string text;
    for (const auto &name : names)
        text += (text.empty() ? "\"" : ", \"") + name + "\"";
    return text;
}

// An unknown, unavailable or ignored reader matches only Unavailable. Unavailable in turn needs
// one of those flags, so a reader that merely reports empty does not count as unavailable.
bool Shows(DWORD eventState, SeenState state) {
    if (eventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_IGNORE))
        return state == SeenState::Unavailable;
    switch (state) {
    case SeenState::CardPresent:
        return (eventState & SCARD_STATE_PRESENT) != 0;
    case SeenState::CardAbsent:
        return (eventState & SCARD_STATE_EMPTY) != 0;
    case SeenState::Unavailable:
        return false;
    }
    return false;
}

const char *StateName(SeenState state) {
    switch (state) {
    case SeenState::CardPresent:
        return "a card present";
    case SeenState::CardAbsent:
        return "no card";
    case SeenState::Unavailable:
        return "the reader unavailable";
    }
    return "?";
}

} // namespace

bool WaitForReaders(const std::vector<std::string> &friendlyNames, std::vector<std::string> *names,
                    std::chrono::milliseconds limit, std::string *why) {
    const auto deadline = Clock::now() + limit;
    Context context;
    if (context.Result() != SCARD_S_SUCCESS) {
        *why = PcscError("SCardEstablishContext", context.Result());
        return false;
    }
    SCARD_READERSTATE pnp{};
    // The PnP notification pseudo-reader makes SCardGetStatusChange return when the reader list
    // changes, so the list is read again only after a change or at the deadline.
    pnp.szReader = "\\\\?PnP?\\Notification";
    pnp.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
        LONG rv = SCARD_S_SUCCESS;
        const std::vector<std::string> listed = ListReaders(context.Handle(), &rv);
        // No readers yet is a normal state while pcscd starts, not an error.
        if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
            *why = PcscError("SCardListReaders", rv);
            return false;
        }
        if (MatchNames(friendlyNames, listed, names))
            return true;
        rv = SCardGetStatusChange(context.Handle(), MillisLeft(deadline), &pnp, 1);
        // The deadline is also checked after a success, so a stream of list changes cannot run
        // past it.
        if (rv == static_cast<LONG>(SCARD_E_TIMEOUT) || MillisLeft(deadline) == 0) {
            *why = "pcscd did not list the readers " + Joined(friendlyNames) + " within " +
                   std::to_string(limit.count()) + " ms; it lists " + Joined(listed);
            return false;
        }
        if (rv != SCARD_S_SUCCESS) {
            *why = PcscError("SCardGetStatusChange", rv);
            return false;
        }
        // Reporting the state just seen, without CHANGED, makes the next call block until the list
        // changes again.
        pnp.dwCurrentState = pnp.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
}

bool WaitForReaderState(const std::string &name, SeenState state, std::chrono::milliseconds limit,
                        std::string *why) {
    const auto deadline = Clock::now() + limit;
    Context context;
    if (context.Result() != SCARD_S_SUCCESS) {
        *why = PcscError("SCardEstablishContext", context.Result());
        return false;
    }
    SCARD_READERSTATE reader{};
    // Points into name, which outlives the loop; the first call with UNAWARE returns the current
    // state at once.
    reader.szReader = name.c_str();
    reader.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
        const LONG rv = SCardGetStatusChange(context.Handle(), MillisLeft(deadline), &reader, 1);
        // The state is tested only on success; a timeout's event state is used only in the
        // message.
        if (rv == SCARD_S_SUCCESS && Shows(reader.dwEventState, state))
            return true;
        if (rv == static_cast<LONG>(SCARD_E_TIMEOUT) || MillisLeft(deadline) == 0) {
            char seen[16];
            std::snprintf(seen, sizeof seen, "0x%08lX",
                          static_cast<unsigned long>(reader.dwEventState));
            *why = "pcscd did not report " + std::string(StateName(state)) + " for \"" + name +
                   "\" within " + std::to_string(limit.count()) + " ms (state " + seen + ")";
            return false;
        }
        if (rv != SCARD_S_SUCCESS) {
            *why = PcscError("SCardGetStatusChange", rv);
            return false;
        }
        // Feeding back the state just seen, without CHANGED, makes the next call wait for a
        // different state rather than return at once.
        reader.dwCurrentState = reader.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        // pcscd lists a reader whose driver failed to start, with no state at
        // all; asking again with state 0 (unaware) would return at once forever.
        if (reader.dwCurrentState == SCARD_STATE_UNAWARE) {
            *why =
                "pcscd lists \"" + name + "\" but reports no state for it (did its driver start?)";
            return false;
        }
    }
}

} // namespace pcscsim
