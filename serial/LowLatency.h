#pragma once

// The driver's low-latency mode (ASYNC_LOW_LATENCY) for the life of one open.
// USB-serial chips otherwise keep a short reply in their buffer until their
// latency timer runs out (16 ms on FTDI), and a download pays that once per
// acknowledged piece.
class LowLatency {
  public:
    // Asks for the mode. False when the driver does not offer it (a
    // pseudo-terminal answers ENOTTY) or refuses it; the port works as
    // before either way.
    bool Request(int fd);
    // Puts the flag back as Request found it; nothing when Request changed
    // nothing.
    void Restore(int fd);

  private:
    bool changed = false;
};
