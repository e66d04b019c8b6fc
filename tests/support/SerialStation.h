#pragma once

#include "sim/serial/LegicModule.h"
#include "sim/serial/NfcReader.h"
#include "sim/serial/SerialSimLoop.h"
#include "sim/serial/SimulatedReader.h"
#include "sim/serial/VarnexReader.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

// Simulated serial readers on pseudo-terminals, for one test or one suite.
//
// The constructor makes a private port directory and points this process's
// COM_PORT_DIR at it (the previous value comes back in the destructor). Each
// Add* publishes a reader as $COM_PORT_DIR/COM<com> and serves it from the
// station's own thread at once; it answers only while the program has the
// port at `baudRate`, 8-N-1. The references stay valid for the station's
// life; use them for the reader's script (AddFault, SetCard, SetConfig), its
// record (Received, Sent, Commands) and its state (Download, OutputLevels...).
// The destructor stops the thread and removes every link and descriptor.
//
// One station at a time per process (it owns COM_PORT_DIR).
class SerialStation {
  public:
    SerialStation();
    ~SerialStation();
    SerialStation(const SerialStation &) = delete;
    SerialStation &operator=(const SerialStation &) = delete;

    serialsim::VarnexReader &AddVarnex(unsigned com, unsigned baudRate,
                                       serialsim::VarnexConfig config = {});
    serialsim::NfcReader &AddNfc(unsigned com, unsigned baudRate, serialsim::NfcConfig config = {});
    serialsim::LegicModule &AddLegic(unsigned com, unsigned baudRate = 115200,
                                     serialsim::LegicConfig config = {});
    // A port that opens but has nothing attached.
    serialsim::SilentPort &AddSilentPort(unsigned com);

    // The reader on COM<com>; throws std::out_of_range when there is none.
    serialsim::SimulatedReader &Reader(unsigned com) const;

    const std::filesystem::path &PortDir() const { return dir_.Path(); }
    std::filesystem::path PortPath(unsigned com) const; // $COM_PORT_DIR/COM<com>
    static std::string PortName(unsigned com);          // "COM<com>"

  private:
    template <class R, class... Args> R &Emplace(unsigned com, Args &&...args);

    TempDir dir_;
    std::optional<std::string> previousPortDir_;
    std::map<unsigned, serialsim::SimulatedReader *> readers_;
    serialsim::SerialSimLoop loop_;
};

} // namespace testsupport
