#pragma once

#include "sim/pcsc/PcscSimulator.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pcscsim {

// A pcscd of our own: its reader configuration names the simulator's sockets
// and libifdsim.so (or serial lines and libccidtwin.so), and it gets its client socket from us by
// socket activation (fd 3, LISTEN_FDS=1, LISTEN_PID), so it never touches the system's socket.
class PrivatePcscd {
  public:
    explicit PrivatePcscd(std::filesystem::path dir);
    ~PrivatePcscd();
    PrivatePcscd(const PrivatePcscd &) = delete;
    PrivatePcscd &operator=(const PrivatePcscd &) = delete;

    // Writes <dir>/reader.conf.d/readers.conf and starts `pcscd -f -c <that dir>`
    // with its output in <dir>/pcscd.log. `driver` serves the IfdSim readers;
    // CcidSerial readers get the real libccidtwin.so, with libccid's options
    // from a copy of its Info.plist under <dir>/drivers, which pcscd's
    // environment names in PCSCLITE_HP_DROPDIR.
    // readers, when given, names the simulator's readers pcscd is to serve
    // (the others are not plugged in); a restart on the same socket with
    // another set is how a reader arrives without USB.
    bool Start(const Simulator &sim, const std::filesystem::path &driver, std::string *why,
               const std::vector<std::size_t> *readers = nullptr);
    // SIGTERM, then SIGKILL if it has not ended within the limit; always reaped.
    void Stop();
    bool Running() const { return pid_ > 0; }
    // True (with how it ended) when pcscd has ended or ends within `grace`;
    // reaps it.
    bool Exited(std::string *how, std::chrono::milliseconds grace);
    pid_t Pid() const { return pid_; }

    // Clients reach it with PCSCLITE_CSOCK_NAME set to this path.
    std::filesystem::path SocketPath() const { return dir_ / "pcscd.comm"; }
    std::string Log() const;

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

inline constexpr std::chrono::milliseconds kPcscdWaitLimit{10000};

// libifdsim.so as built next to this library; $KIT_IFDSIM names another.
std::filesystem::path DefaultDriverPath();
// libccid's serial driver; $KIT_LIBCCIDTWIN names another.
std::filesystem::path CcidDriverPath();
// libccid's Info.plist as installed; $KIT_LIBCCID_PLIST names another.
std::filesystem::path CcidInfoPlistPath();

// `plist` with bit 0x0001 of ifdDriverOptions set or cleared and its other
// bits kept; false when the key or its value is missing.
bool SetCcidEscapeOption(std::string &plist, bool allowed);

// The waits speak to the pcscd that PCSCLITE_CSOCK_NAME names; set it to
// SocketPath() before this process's first SCard call.
//
// Waits (SCardGetStatusChange on the PnP notification) until pcscd lists one
// reader per friendly name, and returns the listed names in script order.
bool WaitForReaders(const std::vector<std::string> &friendlyNames, std::vector<std::string> *names,
                    std::chrono::milliseconds limit, std::string *why);

enum class SeenState { CardPresent, CardAbsent, Unavailable };
// Waits (SCardGetStatusChange on the reader) until pcscd reports the state.
bool WaitForReaderState(const std::string &name, SeenState state, std::chrono::milliseconds limit,
                        std::string *why);

} // namespace pcscsim
