#pragma once

#include "tests/support/TempDir.h"

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

namespace serialtest {

// One pseudo-terminal published as $COM_PORT_DIR/COM<n> for the life of the
// fixture. The test plays the device on the master side; the fixture keeps a
// slave descriptor of its own so the port keeps its settings between the
// opens of the code under test (a pty resets them when its last slave closes).
class PtyPort {
  public:
    PtyPort(const testsupport::TempDir &comPortDir, const std::string &entryName);
    ~PtyPort();
    PtyPort(const PtyPort &) = delete;
    PtyPort &operator=(const PtyPort &) = delete;

    int Master() const { return master_; }
    int Slave() const { return slave_; }
    const std::string &SlavePath() const { return slavePath_; }

    // The port's settings as the device side sees them.
    termios Settings() const;
    void SetSettings(const termios &settings) const;

    // Device side: writes all bytes; reads exactly count bytes, or what came
    // within limitMs (poll-based, nothing sleeps).
    void Send(const std::vector<std::uint8_t> &bytes) const;
    std::vector<std::uint8_t> Receive(std::size_t count, int limitMs) const;
    // Hangs up: the slave side then reads EIO, as a USB adapter that was pulled.
    void CloseMaster();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

std::string HexOf(const std::uint8_t *bytes, std::size_t count);
std::string HexOf(const std::vector<std::uint8_t> &bytes);

} // namespace serialtest
