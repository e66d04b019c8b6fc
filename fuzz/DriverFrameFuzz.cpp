#include "fuzz/Harness.h"
#include "rkt/usb/DeviceInterface.h"
#include "rkt/usb/DriverFrame.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

// Input: the caller's output room, the input length, the control code, the
// input bytes, then whatever the driver answers. The call runs for real over
// a socket pair whose driver end has already written its answer and hung
// up, so a short answer ends the call at once. The request the driver
// receives is the header the frame describes and the input; a call succeeds
// only on a complete reply with status 0 that fits the room, writes nothing
// but that reply's output, within the room, and a call that failed leaves
// the connection unusable.

namespace {

struct SocketPair {
    int host = -1;
    int driver = -1;
    ~SocketPair() {
        if (host >= 0)
            close(host);
        if (driver >= 0)
            close(driver);
    }
};

// What the driver end received: the request header, then the input.
void CheckRequest(int driver, std::uint32_t code, std::span<const std::uint8_t> in,
                  std::uint32_t outCap) {
    std::uint8_t request[rktusb::DriverRequestHeaderSize + 32];
    const ssize_t got = recv(driver, request, sizeof request, MSG_DONTWAIT);
    FUZZ_CHECK(got == static_cast<ssize_t>(rktusb::DriverRequestHeaderSize + in.size()));
    FUZZ_CHECK(rktusb::GetU32(request) == rktusb::DriverRequestMagic);
    FUZZ_CHECK(rktusb::GetU32(request + 4) == code);
    FUZZ_CHECK(rktusb::GetU32(request + 8) == in.size());
    FUZZ_CHECK(rktusb::GetU32(request + 12) == outCap);
    FUZZ_CHECK(std::memcmp(request + rktusb::DriverRequestHeaderSize, in.data(), in.size()) == 0);
}

void CheckResult(const rktusb::IoResult &result, std::span<const std::uint8_t> reply,
                 const std::uint8_t *out, std::uint32_t outCap) {
    using rktusb::IoFailure;
    if (reply.size() < rktusb::DriverReplyHeaderSize) {
        FUZZ_CHECK(result.failure == IoFailure::Disconnected);
        return;
    }
    const std::uint32_t status = rktusb::GetU32(reply.data());
    const std::uint32_t outLen = rktusb::GetU32(reply.data() + 4);
    const auto output = reply.subspan(rktusb::DriverReplyHeaderSize);
    if (outLen > outCap) {
        FUZZ_CHECK(result.failure == IoFailure::BadReply);
    } else if (output.size() < outLen) {
        FUZZ_CHECK(result.failure == IoFailure::Disconnected);
    } else {
        FUZZ_CHECK(result.failure == (status == 0 ? IoFailure::None : IoFailure::Refused));
        FUZZ_CHECK(result.status == status && result.returned == outLen);
        FUZZ_CHECK(std::memcmp(out, output.data(), outLen) == 0);
    }
    FUZZ_CHECK(!result || result.returned <= outCap);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint32_t outCap = input.TakeByte();
    const std::size_t inLen = input.TakeByte() % 32;
    std::uint8_t codeBytes[4] = {};
    const auto code = input.Take(sizeof codeBytes);
    std::copy(code.begin(), code.end(), codeBytes);
    const auto in = input.Take(inLen);
    std::span<const std::uint8_t> reply = input.Rest();

    SocketPair pair;
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    pair.host = fds[0];
    pair.driver = fds[1];
    // rkt's interfaces are non-blocking (OpenDeviceInterface).
    FUZZ_CHECK(fcntl(pair.host, F_SETFL, O_NONBLOCK) == 0);
    if (!reply.empty()) {
        const ssize_t sent = send(pair.driver, reply.data(), reply.size(), MSG_DONTWAIT);
        FUZZ_CHECK(sent > 0);
        reply = reply.first(static_cast<std::size_t>(sent));
    }
    shutdown(pair.driver, SHUT_WR);

    // Exactly the room the caller names, so a write past it is caught.
    const auto out = std::make_unique<std::uint8_t[]>(outCap);
    const rktusb::IoResult result = rktusb::DeviceIoControl(
        pair.host, rktusb::GetU32(codeBytes), in.data(), static_cast<std::uint32_t>(in.size()),
        out.get(), outCap, std::chrono::milliseconds(10000));
    CheckRequest(pair.driver, rktusb::GetU32(codeBytes), in, outCap);
    CheckResult(result, reply, out.get(), outCap);
    // After a failed call the connection is out of step with the driver:
    // the next call fails rather than take what is left as its reply.
    if (!result && result.failure != rktusb::IoFailure::Refused)
        FUZZ_CHECK(!rktusb::DeviceIoControl(pair.host, 0, nullptr, 0, out.get(), outCap,
                                            std::chrono::milliseconds(10000)));
    return 0;
}
