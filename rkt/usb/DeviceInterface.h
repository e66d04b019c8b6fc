#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The reader's driver publishes each device interface as a Unix stream socket
// at <root>/<CLASS-GUID>/<name>, root $READER_DRIVER_DIR (default
// /run/reader-driver). Listing a class directory stands in for enumerating the
// present devices of an interface class, connect() for opening the interface,
// and one request/reply on the connection (DriverFrame.h) for a control call.

namespace rktusb {

using DeviceHandle = int;
constexpr DeviceHandle InvalidDeviceHandle = -1;

constexpr char DefaultDriverRoot[] = "/run/reader-driver";

// A driver that leaves a call unanswered this long has failed it. Set
// RKT_DRIVER_TIMEOUT_MS (milliseconds) to shorten it, e.g. in tests against a
// driver that hangs on purpose.
constexpr std::chrono::milliseconds DriverReplyLimit{30000};
std::chrono::milliseconds EffectiveDriverReplyLimit();

std::string DriverRoot();

struct InterfaceMember {
    std::string name; // stands in for the device description property
    std::string path; // the interface path handed to the open
    std::uint32_t devInst = 0;
};

// The present interfaces of one class, sockets only, sorted by name; the
// position in the result is the member index. A missing directory is a class
// with no device.
std::vector<InterfaceMember> ListInterfaceClass(std::string_view classId);

// Fails when nobody serves the interface (a stale socket, no listener).
DeviceHandle OpenDeviceInterface(const std::string &path);
void CloseDeviceInterface(DeviceHandle &handle);

enum class IoFailure {
    None,
    NotOpen,
    SendFailed,   // the driver went away while the request was sent
    TimedOut,     // no complete reply within the limit
    Disconnected, // the driver closed the interface before its reply was complete
    BadReply,     // the reply announced more output than the caller has room for
    Refused,      // the driver answered with a status other than 0
};

struct IoResult {
    IoFailure failure = IoFailure::None;
    std::uint32_t status = 0;   // the driver's status when Refused
    std::uint32_t returned = 0; // output bytes written to out
    explicit operator bool() const { return failure == IoFailure::None; }
};

const char *IoFailureText(IoFailure failure);

// Synchronous control call. `in` and `out` may be the same buffer: the whole
// input leaves before any output is written back.
IoResult DeviceIoControl(DeviceHandle handle, std::uint32_t code, const void *in,
                         std::uint32_t inLen, void *out, std::uint32_t outCap);
IoResult DeviceIoControl(DeviceHandle handle, std::uint32_t code, const void *in,
                         std::uint32_t inLen, void *out, std::uint32_t outCap,
                         std::chrono::milliseconds limit);

} // namespace rktusb
