#pragma once

#include <cstdint>

// Why the last operation of a port failed. The operations themselves only
// report counts (0 on failure); drivers, tests and the operator texts that
// want to tell a time-out from a vanished port ask for it.
enum class SerialFailure : std::uint8_t {
    None = 0,
    NoSuchPort,   // the name resolves to nothing that exists
    InUse,        // another program holds the port
    NotSerial,    // the node opened but is no terminal (tcgetattr fails)
    OpenFailed,   // any other open error
    NotOpen,      // Write/Read/Configure on a closed port
    Refused,      // Read of more than the receive buffer holds
    TimedOut,     // the 1000 ms limit passed; the port was purged
    PortGone,     // EOF, EIO or hang-up: the device went away
    IoError,      // any other read/write error
    NoPermission, // the user may not open the device (not in its group)
};

// The open both port layers share: O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC, a
// terminal check, then the port held alone (flock and TIOCEXCL). Returns the
// descriptor, or -1 with the reason in why.
int OpenPortDevice(const char *path, SerialFailure &why);

// Lets go of a descriptor OpenPortDevice gave: the port shared again, then
// closed.
void ClosePortDevice(int fd);
