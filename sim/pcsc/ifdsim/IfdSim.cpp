// Runs inside pcscd: it must never throw, allocate on the call path, block
// without a limit or raise SIGPIPE. A simulator that is gone makes calls fail.

#include "sim/pcsc/IfdWire.h"

extern "C" {
#include <PCSC/ifdhandler.h>
}

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// pcscd hands every reader of one driver the Lun (reader number << 16) and
// never runs more than this many readers.
constexpr std::size_t kMaxReaders = PCSCLITE_MAX_READERS_CONTEXTS;
// The simulator answers at once; this only keeps pcscd alive when it hangs.
constexpr int kReplyLimitMs = 5000;

// There is one Channel per reader slot. The mutex serialises request/reply pairs on fd, and path
// holds the socket named by DEVICENAME. An empty path means the channel has not been created, and
// fd -1 means it is not yet connected.
struct Channel {
    std::mutex mutex;
    char path[sizeof(sockaddr_un::sun_path)] = {};
    int fd = -1;
};

// Static storage, so every path starts empty and every fd starts at -1 before pcscd calls in.
Channel channels[kMaxReaders];

Channel *ChannelOf(DWORD lun) {
    // The reader number sits in the Lun's high 16 bits, so Lun 0x00020000 selects channels[2]. A
    // number of kMaxReaders or more gives null, which callers turn into IFD_COMMUNICATION_ERROR.
    const std::size_t index = (lun >> 16) & 0xFFFF;
    return index < kMaxReaders ? &channels[index] : nullptr;
}

int ConnectTo(const char *path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and at most sun_path minus one byte is copied, so the path stays terminated.
    // Longer names are refused earlier, in IFDHCreateChannelByName.
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

using Clock = std::chrono::steady_clock;

// The time left is worked out again after each interrupted poll, so one deadline bounds the whole
// call. Less than a millisecond left counts as expired.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        // An error or hang-up shows up in the send or receive that follows.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Updates the caller's iovec array in place as bytes go out. With entries of 20 and 10 bytes and
// 23 bytes sent, the first entry is dropped and the second advances 3 bytes, leaving 7. Sends
// never block, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE inside pcscd.
bool SendAll(int fd, iovec *iov, int count, Clock::time_point deadline) {
    while (count > 0) {
        if (!WaitFor(fd, POLLOUT, deadline))
            return false;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        while (count > 0 && static_cast<std::size_t>(sent) >= iov->iov_len) {
            sent -= static_cast<ssize_t>(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + sent;
            iov->iov_len -= static_cast<std::size_t>(sent);
        }
    }
    return true;
}

bool ReceiveAll(int fd, void *buffer, std::size_t length, Clock::time_point deadline) {
    auto *at = static_cast<char *>(buffer);
    while (length > 0) {
        if (!WaitFor(fd, POLLIN, deadline))
            return false;
        const ssize_t got = recv(fd, at, length, MSG_DONTWAIT);
        // A zero-byte read means the simulator closed the socket mid-reply.
        if (got == 0)
            return false;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// One request/reply. On any transport failure the connection is dropped (the
// next call connects again) and the call fails.
RESPONSECODE Call(DWORD lun, std::uint32_t op, std::uint32_t arg, const void *in,
                  std::uint32_t inLen, void *out, std::uint32_t outCap, std::uint32_t *outLen) {
    // Zeroed first so every failure path reports no output bytes.
    if (outLen)
        *outLen = 0;
    Channel *channel = ChannelOf(lun);
    if (!channel || inLen > ifdwire::kMaxPayload)
        return IFD_COMMUNICATION_ERROR;
    // Held across connect, send and receive, so concurrent calls on one reader cannot interleave;
    // other readers have their own locks.
    std::lock_guard lock(channel->mutex);
    if (channel->path[0] == '\0')
        return IFD_COMMUNICATION_ERROR;
    // Connects lazily, so the next call reaches a simulator that started later or came back after
    // a dropped connection.
    if (channel->fd < 0)
        channel->fd = ConnectTo(channel->path);
    if (channel->fd < 0)
        return IFD_COMMUNICATION_ERROR;

    // One deadline covers the send and both receives.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyLimitMs);
    ifdwire::RequestHeader request{ifdwire::kMagic, op, arg, inLen, outCap};
    iovec iov[2] = {{&request, sizeof request}, {const_cast<void *>(in), inLen}};
    ifdwire::ReplyHeader reply{};
    // The second iovec is used only when there is input to send.
    bool ok = SendAll(channel->fd, iov, inLen > 0 ? 2 : 1, deadline) &&
              ReceiveAll(channel->fd, &reply, sizeof reply, deadline);
    // The simulator never answers more than was asked for; if it did, the
    // connection is out of step and is dropped.
    ok = ok && reply.outLen <= outCap;
    if (ok && reply.outLen > 0)
        ok = ReceiveAll(channel->fd, out, reply.outLen, deadline);
    if (!ok) {
        close(channel->fd);
        channel->fd = -1;
        return IFD_COMMUNICATION_ERROR;
    }
    if (outLen)
        *outLen = reply.outLen;
    // The model's status passes through unchanged as the result of the call.
    return static_cast<RESPONSECODE>(reply.status);
}

// Answers a one-byte capability locally; a missing buffer or a zero length gives
// IFD_ERROR_INSUFFICIENT_BUFFER.
RESPONSECODE OneByte(PDWORD length, PUCHAR value, UCHAR byte) {
    if (!length || !value || *length < 1)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    *length = 1;
    value[0] = byte;
    return IFD_SUCCESS;
}

} // namespace

extern "C" {

// Every entry point is exported; nothing else is.
#define IFDSIM_EXPORT __attribute__((visibility("default")))

IFDSIM_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    Channel *channel = ChannelOf(Lun);
    // A name too long for sun_path is refused rather than cut short.
    if (!channel || !DeviceName || std::strlen(DeviceName) >= sizeof channel->path)
        return IFD_COMMUNICATION_ERROR;
    {
        // Any old connection is closed so that the new path is used. The lock is released before
        // Call, which takes the same non-recursive mutex.
        std::lock_guard lock(channel->mutex);
        if (channel->fd >= 0)
            close(channel->fd);
        channel->fd = -1;
        std::strncpy(channel->path, DeviceName, sizeof channel->path - 1);
    }
    return Call(Lun, ifdwire::OpOpen, 0, nullptr, 0, nullptr, 0, nullptr);
}

// Only readers named by DEVICENAME exist here.
IFDSIM_EXPORT RESPONSECODE IFDHCreateChannel(DWORD, DWORD) {
    return IFD_COMMUNICATION_ERROR;
}

IFDSIM_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    // The model is told first, while the path is still set.
    const RESPONSECODE rv = Call(Lun, ifdwire::OpClose, 0, nullptr, 0, nullptr, 0, nullptr);
    if (Channel *channel = ChannelOf(Lun)) {
        std::lock_guard lock(channel->mutex);
        if (channel->fd >= 0)
            close(channel->fd);
        channel->fd = -1;
        channel->path[0] = '\0';
    }
    // A communication error, such as from a simulator that is gone, is reported as success so
    // pcscd can still drop the reader.
    return rv == IFD_COMMUNICATION_ERROR ? IFD_SUCCESS : rv;
}

IFDSIM_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    switch (Tag) {
    // These describe the driver, not a reader: each reader has its own
    // socket and its own lock, so pcscd may run readers side by side.
    case TAG_IFD_SIMULTANEOUS_ACCESS:
        return OneByte(Length, Value, static_cast<UCHAR>(kMaxReaders));
    case TAG_IFD_THREAD_SAFE:
        return OneByte(Length, Value, 1);
    case TAG_IFD_SLOTS_NUMBER:
        return OneByte(Length, Value, 1);
    case TAG_IFD_SLOT_THREAD_SAFE:
        return OneByte(Length, Value, 0);
    default:
        break;
    }
    // Tags not answered above go to the simulator. A null Value asks with capacity 0, so any
    // non-empty answer fails with insufficient buffer.
    if (!Length)
        return IFD_COMMUNICATION_ERROR;
    std::uint32_t got = 0;
    const RESPONSECODE rv =
        Call(Lun, ifdwire::OpGetCapability, static_cast<std::uint32_t>(Tag), nullptr, 0, Value,
             Value ? static_cast<std::uint32_t>(*Length) : 0, &got);
    *Length = rv == IFD_SUCCESS ? got : 0;
    return rv;
}

IFDSIM_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    return Call(Lun, ifdwire::OpSetCapability, static_cast<std::uint32_t>(Tag), Value,
                Value ? static_cast<std::uint32_t>(Length) : 0, nullptr, 0, nullptr);
}

IFDSIM_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags,
                                                     UCHAR PTS1, UCHAR PTS2, UCHAR PTS3) {
    const UCHAR pts[4] = {Flags, PTS1, PTS2, PTS3};
    // The flags and the three PTS bytes go as a four-byte payload, with the protocol as arg.
    return Call(Lun, ifdwire::OpSetProtocol, static_cast<std::uint32_t>(Protocol), pts, sizeof pts,
                nullptr, 0, nullptr);
}

IFDSIM_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    std::uint32_t got = 0;
    // Without a buffer the capacity is 0, so a power-up that yields an ATR fails with
    // IFD_ERROR_INSUFFICIENT_BUFFER.
    const std::uint32_t cap = Atr && AtrLength ? static_cast<std::uint32_t>(*AtrLength) : 0;
    const RESPONSECODE rv =
        Call(Lun, ifdwire::OpPower, static_cast<std::uint32_t>(Action), nullptr, 0, Atr, cap, &got);
    if (AtrLength)
        *AtrLength = rv == IFD_SUCCESS ? got : 0;
    return rv;
}

IFDSIM_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer,
                                             DWORD TxLength, PUCHAR RxBuffer, PDWORD RxLength,
                                             PSCARD_IO_HEADER RecvPci) {
    if (!RxLength)
        return IFD_COMMUNICATION_ERROR;
    std::uint32_t got = 0;
    // The send protocol travels as arg and is copied into RecvPci unchanged.
    const RESPONSECODE rv =
        Call(Lun, ifdwire::OpTransmit, static_cast<std::uint32_t>(SendPci.Protocol), TxBuffer,
             TxBuffer ? static_cast<std::uint32_t>(TxLength) : 0, RxBuffer,
             RxBuffer ? static_cast<std::uint32_t>(*RxLength) : 0, &got);
    *RxLength = rv == IFD_SUCCESS ? got : 0;
    if (RecvPci)
        RecvPci->Protocol = SendPci.Protocol;
    return rv;
}

IFDSIM_EXPORT RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer,
                                       DWORD TxLength, PUCHAR RxBuffer, DWORD RxLength,
                                       LPDWORD pdwBytesReturned) {
    std::uint32_t got = 0;
    // RxLength is the capacity here; the byte count comes back through pdwBytesReturned.
    const RESPONSECODE rv =
        Call(Lun, ifdwire::OpControl, static_cast<std::uint32_t>(dwControlCode), TxBuffer,
             TxBuffer ? static_cast<std::uint32_t>(TxLength) : 0, RxBuffer,
             RxBuffer ? static_cast<std::uint32_t>(RxLength) : 0, &got);
    if (pdwBytesReturned)
        *pdwBytesReturned = rv == IFD_SUCCESS ? got : 0;
    return rv;
}

IFDSIM_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun) {
    // The status itself is the answer: the model returns IFD_ICC_PRESENT or IFD_ICC_NOT_PRESENT,
    // and a transport failure gives IFD_COMMUNICATION_ERROR.
    return Call(Lun, ifdwire::OpPresence, 0, nullptr, 0, nullptr, 0, nullptr);
}

} // extern "C"
