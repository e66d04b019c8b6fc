#pragma once

#include <string>

// A program-wide lock by name, the stand-in for a named mutex: a file in
// $XDG_RUNTIME_DIR (else /tmp) held with flock for as long as this object
// lives. The kernel releases it when the process dies, however it dies.
class SingleInstance {
  public:
    explicit SingleInstance(const std::string &name);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // False only when another process (or another holder in this one) has
    // it; a lock file that cannot be opened at all does not stop the program.
    bool Acquired() const { return !heldElsewhere_; }

    static std::string LockPath(const std::string &name);

  private:
    int fd_ = -1;
    bool heldElsewhere_ = false;
};

constexpr char kTavistoInstanceName[] = "Tavisto App";
