#pragma once

#include "sim/serial/SerialLine.h"

#include <cstddef>
#include <filesystem>

#include <sys/types.h>
#include <termios.h>

namespace serialsim {

// The reader's end of a serial line: a pseudo-terminal master, with the
// slave published as a symlink (e.g. $COM_PORT_DIR/COM3). The reader keeps a
// slave descriptor of its own open, so the program closing and reopening the
// port never hangs the line up, and the line's settings stay in place
// between the program's opens as a UART's do.
class PseudoTerminal : public SerialLine {
  public:
    explicit PseudoTerminal(const std::filesystem::path &link);
    ~PseudoTerminal() override;
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    const std::filesystem::path &LinkPath() const override { return link_; }
    int ReaderFd() const override { return master_; }
    bool Open() const override { return master_ >= 0; }

    // tcgetattr on the master shows what the program applied to the slave.
    bool Settings(termios &out) const override;
    bool ApplySettings(const termios &settings) override;

    ssize_t Read(void *buffer, std::size_t size) override;
    ssize_t Write(const void *bytes, std::size_t size) override;

    // Closes both ends and removes the link: the device is gone.
    void Close() override;

  private:
    void Create();

    std::filesystem::path link_;
    int master_ = -1;
    int slave_ = -1;
};

} // namespace serialsim
