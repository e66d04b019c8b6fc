#pragma once

// What the driver said to the last request: the station check tells an
// adapter that refuses the mode from a port that has none (a pseudo-terminal).
enum class LowLatencyAnswer { Granted, NotOffered, Refused };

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
    LowLatencyAnswer Answer() const { return answer; }

  private:
    bool changed = false;
    LowLatencyAnswer answer = LowLatencyAnswer::NotOffered;
};
