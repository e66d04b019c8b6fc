#pragma once

#include "sim/pcsc/PcscSimulator.h"
#include "sim/pcsc/PrivatePcscd.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A private pcscd serving simulated USB readers, for one test or one suite.
//
// The constructor starts the simulator, writes the reader configuration,
// starts pcscd by socket activation on a socket of its own, points this
// process's libpcsclite at it (PCSCLITE_CSOCK_NAME) and returns once pcscd
// lists every reader with the card state the scripts give. Anything that goes
// wrong (pcscd missing or dying, readers never listed) throws
// std::runtime_error with pcscd's log in the message; no wait is unbounded.
//
// libpcsclite reads PCSCLITE_CSOCK_NAME once per process, so the socket path
// is the same for every station of a process, and only one station may exist
// at a time. Create it before the process makes its first SCard call.
class PcscStation {
  public:
    explicit PcscStation(std::vector<pcscsim::ReaderScript> readers);
    ~PcscStation();
    PcscStation(const PcscStation &) = delete;
    PcscStation &operator=(const PcscStation &) = delete;

    std::size_t ReaderCount() const { return names_.size(); }
    // The name pcscd lists for reader i: its friendly name + " XX 00".
    const std::string &ReaderName(std::size_t reader) const { return names_.at(reader); }
    const std::vector<std::string> &ReaderNames() const { return names_; }

    // Inserts or removes the card and returns once pcscd reports the new state.
    void SetCardPresent(std::size_t reader, bool present);
    // Unplugs the reader and returns once pcscd no longer reaches it: a
    // connect to it then fails.
    void SetGone(std::size_t reader);
    // Ends pcscd; a listing afterwards finds no service and no readers.
    void StopPcscd();

    // The simulated readers: scripts, faults, record of received calls, card memory.
    pcscsim::Simulator &Sim() { return sim_; }
    std::vector<pcscsim::Received> ReceivedCalls(std::size_t reader) const {
        return sim_.ReceivedCalls(reader);
    }
    std::vector<pcscsim::Bytes> ReceivedApdus(std::size_t reader) const {
        return sim_.ReceivedApdus(reader);
    }
    void ClearReceived(std::size_t reader) { sim_.ClearReceived(reader); }
    pcscsim::Bytes Page(std::size_t reader, std::size_t page) const {
        return sim_.Page(reader, page);
    }

    const std::filesystem::path &Dir() const { return dir_.path; }
    std::string PcscdLog() const { return pcscd_.Log(); }

  private:
    // Throws with pcscd's fate and log.
    [[noreturn]] void Fail(const std::string &what);

    struct StationDir {
        StationDir();
        ~StationDir();
        std::filesystem::path path;
    };
    StationDir dir_; // first in, last out: removed after pcscd and the simulator

    pcscsim::Simulator sim_;
    pcscsim::PrivatePcscd pcscd_;
    std::vector<std::string> names_;
};

// Path of libifdsim.so in the build tree (from KIT_BUILD_DIR, set by kit_add_test).
std::filesystem::path IfdSimDriverPath();

// Whether libccid's serial driver is installed; tests of readers behind it
// skip with kNoCcidDriver where it is not.
bool HasCcidDriver();
inline constexpr const char *kNoCcidDriver =
    "libccidtwin.so (Debian package libccid) is not installed";

} // namespace testsupport
