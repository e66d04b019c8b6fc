#pragma once

#include <termios.h>

// The operator's one key at the end of a run. While it lives, a terminal on
// fd is raw (no line editing, no echo, no signals from keys); its settings
// come back when it goes. Anything but a terminal is left alone.
class KeyWait {
  public:
    explicit KeyWait(int fd);
    ~KeyWait();
    KeyWait(const KeyWait &) = delete;
    KeyWait &operator=(const KeyWait &) = delete;

    // Returns after one byte; at once for input that is no terminal, and
    // when the terminal is closed or hangs up.
    void ReadKey();

  private:
    int fd;
    bool raw = false;
    termios saved{};
};
