/*
 * Carries control calls to the reader's driver over Unix stream sockets. ListInterfaceClass finds
 * the socket entries of a class directory, OpenDeviceInterface connects a non-blocking socket to
 * one, and DeviceIoControl runs one framed exchange on it. Exchange sends the request header and
 * input, then reads the reply header and output; SendAll and ReceiveAll loop over partial
 * transfers and wait in poll whenever the socket would block. One deadline, taken once per call,
 * bounds every step; a transport failure shuts the socket down, while a nonzero driver status only
 * becomes Refused.
 */
#include "rkt/usb/DeviceInterface.h"

#include "rkt/usb/DriverFrame.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace rktusb {

namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { Ready, TimedOut, Failed };

// Recomputes the time left on every pass and rounds it up, so 0.2 ms left still polls for 1 ms
// instead of giving up early; the poll timeout is capped at 2^30 ms so it fits an int.
Wait WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return Wait::TimedOut;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n > 0)
            return Wait::Ready;
        // A poll timeout loops back, and the next pass finds no time left and reports TimedOut.
        if (n == 0)
            continue; // the deadline check above decides
        if (errno != EINTR)
            return Wait::Failed;
    }
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE. A
// short send advances data and len and sends the rest; a send that moves 0 bytes counts as failed.
IoFailure SendAll(int fd, const std::uint8_t *data, std::size_t len, Clock::time_point deadline) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Wait w = WaitFor(fd, POLLOUT, deadline);
            if (w == Wait::TimedOut)
                return IoFailure::TimedOut;
            if (w == Wait::Failed)
                return IoFailure::SendFailed;
            continue;
        }
        return IoFailure::SendFailed;
    }
    return IoFailure::None;
}

// A recv of 0 means the driver closed its end, so a reply cut short is Disconnected; a failed poll
// is reported the same way.
IoFailure ReceiveAll(int fd, std::uint8_t *data, std::size_t len, Clock::time_point deadline) {
    while (len > 0) {
        ssize_t n = recv(fd, data, len, 0);
        if (n > 0) {
            data += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return IoFailure::Disconnected;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Wait w = WaitFor(fd, POLLIN, deadline);
            if (w == Wait::TimedOut)
                return IoFailure::TimedOut;
            if (w == Wait::Failed)
                return IoFailure::Disconnected;
            continue;
        }
        return IoFailure::Disconnected;
    }
    return IoFailure::None;
}

// sun_path holds 108 bytes; a deeper interface path is reached through a
// descriptor of its directory instead.
bool ConnectTo(int fd, const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string target = path;
    int dirFd = -1;
    if (target.size() >= sizeof addr.sun_path) {
        std::filesystem::path p(path);
        dirFd = open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return false;
        target = "/proc/self/fd/" + std::to_string(dirFd) + "/" + p.filename().string();
    }
    bool ok = false;
    if (target.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
        int rc;
        do
            rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        while (rc < 0 && errno == EINTR);
        ok = rc == 0;
    }
    // The directory descriptor is only needed while connect resolves the name, so it is closed
    // whatever the outcome.
    if (dirFd >= 0)
        close(dirFd);
    return ok;
}

// The whole input is sent before any reply byte is read, which is what lets callers pass one
// buffer as both in and out.
IoFailure Exchange(int fd, std::uint32_t code, const std::uint8_t *in, std::uint32_t inLen,
                   std::uint8_t *out, std::uint32_t outCap, Clock::time_point deadline,
                   IoResult &result) {
    std::uint8_t request[DriverRequestHeaderSize];
    EncodeRequestHeader(request, code, inLen, outCap);
    IoFailure failure = SendAll(fd, request, sizeof request, deadline);
    if (failure == IoFailure::None && inLen > 0)
        failure = SendAll(fd, in, inLen, deadline);
    if (failure != IoFailure::None)
        return failure;

    std::uint8_t replyBytes[DriverReplyHeaderSize];
    failure = ReceiveAll(fd, replyBytes, sizeof replyBytes, deadline);
    if (failure != IoFailure::None)
        return failure;
    ReplyHeader reply = DecodeReplyHeader(replyBytes);
    // An over-long reply is rejected before any output is read, so out is never written past
    // outCap; the unread output stays in the socket until the caller shuts it down.
    if (reply.outLen > outCap)
        return IoFailure::BadReply;
    if (reply.outLen > 0) {
        failure = ReceiveAll(fd, out, reply.outLen, deadline);
        if (failure != IoFailure::None)
            return failure;
    }
    result.returned = reply.outLen;
    result.status = reply.status;
    return IoFailure::None;
}

} // namespace

// Takes the variable only as a whole decimal number from 1 to 30000: "500" gives 500 ms, while
// "500ms", "0" or "60000" fall back to the 30000 ms default.
std::chrono::milliseconds EffectiveDriverReplyLimit() {
    const char *text = std::getenv("RKT_DRIVER_TIMEOUT_MS");
    if (text && *text) {
        char *end = nullptr;
        long long ms = std::strtoll(text, &end, 10);
        if (*end == '\0' && ms > 0 && ms <= DriverReplyLimit.count())
            return std::chrono::milliseconds(ms);
    }
    return DriverReplyLimit;
}

std::string DriverRoot() {
    const char *root = std::getenv("READER_DRIVER_DIR");
    return root && *root ? root : DefaultDriverRoot;
}

// The error_code overloads keep a missing or unreadable directory from throwing; the listing just
// ends with what it gathered. stat follows links, so a link to a socket counts. Sorting by name
// fixes each member's index.
std::vector<InterfaceMember> ListInterfaceClass(std::string_view classId) {
    std::vector<InterfaceMember> members;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(DriverRoot()) / classId, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        struct stat st {};
        std::string path = it->path().string();
        if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        members.push_back({it->path().filename().string(), path,
                           static_cast<std::uint32_t>(st.st_ino & 0xFFFFFFFFu)});
    }
    std::sort(members.begin(), members.end(),
              [](const InterfaceMember &a, const InterfaceMember &b) { return a.name < b.name; });
    return members;
}

DeviceHandle OpenDeviceInterface(const std::string &path) {
    // Non-blocking from the start: a driver that stopped taking connections
    // fails the open instead of stalling it.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return InvalidDeviceHandle;
    if (!ConnectTo(fd, path)) {
        close(fd);
        return InvalidDeviceHandle;
    }
    return fd;
}

void CloseDeviceInterface(DeviceHandle &handle) {
    if (handle != InvalidDeviceHandle)
        close(handle);
    handle = InvalidDeviceHandle;
}

const char *IoFailureText(IoFailure failure) {
    switch (failure) {
    case IoFailure::None:
        return "success";
    case IoFailure::NotOpen:
        return "interface not open";
    case IoFailure::SendFailed:
        return "driver gone while sending";
    case IoFailure::TimedOut:
        return "no reply within the limit";
    case IoFailure::Disconnected:
        return "driver closed the interface";
    case IoFailure::BadReply:
        return "reply longer than the output buffer";
    case IoFailure::Refused:
        return "refused by the driver";
    }
    return "unknown";
}

IoResult DeviceIoControl(DeviceHandle handle, std::uint32_t code, const void *in,
                         std::uint32_t inLen, void *out, std::uint32_t outCap) {
    return DeviceIoControl(handle, code, in, inLen, out, outCap, EffectiveDriverReplyLimit());
}

IoResult DeviceIoControl(DeviceHandle handle, std::uint32_t code, const void *in,
                         std::uint32_t inLen, void *out, std::uint32_t outCap,
                         std::chrono::milliseconds limit) {
    IoResult result;
    if (handle == InvalidDeviceHandle) {
        result.failure = IoFailure::NotOpen;
        return result;
    }
    const auto deadline = Clock::now() + limit;

    // A null buffer sends or accepts no bytes, whatever length came with it; with out null, any
    // announced output becomes BadReply.
    result.failure = Exchange(handle, code, static_cast<const std::uint8_t *>(in), in ? inLen : 0,
                              static_cast<std::uint8_t *>(out), out ? outCap : 0, deadline, result);
    if (!result) {
        // The connection is out of step with the driver now: a later call
        // must fail rather than read this call's late reply as its own.
        shutdown(handle, SHUT_RDWR);
        return result;
    }
    // A refusal arrived as a complete reply, so the connection is still in step and is not shut
    // down; status keeps the driver's value.
    if (result.status != 0)
        result.failure = IoFailure::Refused;
    return result;
}

} // namespace rktusb
