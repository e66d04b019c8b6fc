/*
 * Implements the test host side of a USB/IP link: Plug calls Attach and Detach on it as a
 * usbip::Bus, and the test thread drives the attached socket. Attach, Detach, the counters and
 * UseNextDevice share mu_ and the queue of attached sockets, because Attach can run on the Plug's
 * thread; the rest runs unlocked on the test thread. Each request gets a fresh seqnum from next_
 * and is sent as CMD_SUBMIT or CMD_UNLINK. Pump parses the replies from the socket into answers_,
 * and Wait and WaitClosed call Pump until their limits.
 */
#include "tests/sim/UsbIpHost.h"

#include "common/Deadline.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace usbiptest {

// Closes the socket in use and any attached sockets that UseNextDevice never took.
UsbIpHost::~UsbIpHost() {
    if (fd_ >= 0)
        ::close(fd_);
    for (int fd : plugged_)
        ::close(fd);
}

int UsbIpHost::Attach(int hostEnd, std::uint32_t, std::uint32_t, std::string *) {
    std::lock_guard lock(mu_);
    // Queues a duplicate descriptor that the host owns and closes itself. devid and speed are
    // ignored, and every attach returns port 0.
    plugged_.push_back(::dup(hostEnd));
    ++attaches_;
    attached_.notify_all();
    return 0;
}

void UsbIpHost::Detach(int) {
    std::lock_guard lock(mu_);
    // Only counted here: the socket is left as it is, and the host learns of the close by reading
    // from it.
    ++detaches_;
}

int UsbIpHost::Attaches() const {
    std::lock_guard lock(mu_);
    return attaches_;
}

int UsbIpHost::Detaches() const {
    std::lock_guard lock(mu_);
    return detaches_;
}

bool UsbIpHost::UseNextDevice(milliseconds limit) {
    std::unique_lock lock(mu_);
    // Returns false if nothing was attached within the limit; a limit of 0 takes only what is
    // already queued.
    if (!attached_.wait_for(lock, limit, [&] { return !plugged_.empty(); }))
        return false;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = plugged_.front();
    plugged_.pop_front();
    // The buffered bytes and answers belong to the old socket and are dropped. next_ and in_ carry
    // on, so seqnums keep growing across devices.
    inbound_.clear();
    answers_.clear();
    closed_ = false;
    return true;
}

std::uint32_t UsbIpHost::Send(const usbip::Submit &submit) {
    // On first use, takes the first attached socket without waiting.
    if (fd_ < 0)
        UseNextDevice(milliseconds(0));
    const Bytes bytes = usbip::BuildCmdSubmit(submit);
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Records the direction, so Pump can tell ScanRet whether a RET_SUBMIT for this seqnum carries
    // data.
    in_[submit.seqnum] = submit.direction == usbip::kDirIn;
    return submit.seqnum;
}

std::optional<Bytes> UsbIpHost::ControlIn(std::uint8_t requestType, std::uint8_t request,
                                          std::uint16_t value, std::uint16_t index,
                                          std::uint16_t length) {
    usbip::Submit s;
    s.seqnum = next_++;
    s.direction = usbip::kDirIn;
    s.length = length;
    // wLength in the setup packet equals the transfer length.
    s.setup = {requestType, request, value, index, length};
    const auto ret = Wait(Send(s), kAnswerLimit);
    if (!ret || ret->status != 0)
        return std::nullopt;
    return ret->data;
}

bool UsbIpHost::ControlOut(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                           std::uint16_t index, const Bytes &data) {
    usbip::Submit s;
    s.seqnum = next_++;
    s.direction = usbip::kDirOut;
    s.length = static_cast<std::uint32_t>(data.size());
    s.setup = {requestType, request, value, index, static_cast<std::uint16_t>(data.size())};
    s.data = data;
    const auto ret = Wait(Send(s), kAnswerLimit);
    return ret && ret->status == 0;
}

std::uint32_t UsbIpHost::SubmitIn(std::uint32_t ep, std::uint32_t length) {
    usbip::Submit s;
    s.seqnum = next_++;
    s.direction = usbip::kDirIn;
    s.ep = ep;
    s.length = length;
    return Send(s);
}

std::uint32_t UsbIpHost::SubmitOut(std::uint32_t ep, const Bytes &data) {
    usbip::Submit s;
    s.seqnum = next_++;
    s.direction = usbip::kDirOut;
    s.ep = ep;
    s.length = static_cast<std::uint32_t>(data.size());
    s.data = data;
    return Send(s);
}

std::uint32_t UsbIpHost::Unlink(std::uint32_t victim) {
    if (fd_ < 0)
        UseNextDevice(milliseconds(0));
    const std::uint32_t seqnum = next_++;
    const Bytes bytes = usbip::BuildCmdUnlink({seqnum, 0, victim});
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A RET_UNLINK carries no data, so its seqnum is marked as not IN.
    in_[seqnum] = false;
    return seqnum;
}

bool UsbIpHost::Pump(milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // Nothing is read once the socket has been seen closed, or when poll times out or fails.
    if (closed_ || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    std::uint8_t buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // End of stream or an error marks the socket closed until UseNextDevice takes another one.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    inbound_.insert(inbound_.end(), buffer, buffer + n);
    // Parses as many complete replies as the buffer holds, storing each under its seqnum and
    // dropping its ret.length bytes. Any other kind from ScanRet ends the loop and leaves the
    // remaining bytes for the next read.
    for (;;) {
        const usbip::Ret ret =
            usbip::ScanRet(inbound_, [&](std::uint32_t seqnum) { return in_[seqnum]; });
        if (ret.kind != usbip::Ret::Kind::Submit && ret.kind != usbip::Ret::Kind::Unlink)
            return true;
        answers_[ret.seqnum] = {ret.kind == usbip::Ret::Kind::Unlink, ret.status, ret.actual,
                                ret.data};
        inbound_.erase(inbound_.begin(),
                       inbound_.begin() + static_cast<std::ptrdiff_t>(ret.length));
    }
}

std::optional<UsbIpHost::Ret> UsbIpHost::Wait(std::uint32_t seqnum, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Answers that are already parsed are returned even after the socket has closed.
        if (auto it = answers_.find(seqnum); it != answers_.end())
            return it->second;
        const int left = MillisecondsLeft(deadline);
        // A zero count from MillisecondsLeft ends the wait, and so does a closed socket.
        if (left == 0 || closed_)
            return std::nullopt;
        Pump(milliseconds(left));
    }
}

bool UsbIpHost::WaitClosed(milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            return false;
        Pump(milliseconds(left));
    }
    return true;
}

std::optional<UsbIpHost::Enumeration> UsbIpHost::Enumerate() {
    Enumeration e;
    auto device = ControlIn(0x80, 0x06, 0x0100, 0, 18);
    auto head = ControlIn(0x80, 0x06, 0x0200, 0, 9);
    if (!device || !head || head->size() != 9)
        return std::nullopt;
    // wTotalLength is taken little-endian from bytes 2 and 3 of the 9-byte header; 20 00 gives 32
    // for the FT232R. The whole configuration is then fetched, and configuration 1 is set.
    auto config =
        ControlIn(0x80, 0x06, 0x0200, 0, static_cast<std::uint16_t>((*head)[2] | (*head)[3] << 8));
    if (!config || !ControlOut(0x00, 0x09, 1, 0))
        return std::nullopt;
    return Enumeration{*device, *config};
}

std::string UsbIpHost::StringDescriptor(std::uint8_t index) {
    // 0x0409 is the standard language ID for English (US).
    auto d = ControlIn(0x80, 0x06, static_cast<std::uint16_t>(0x0300 | index), 0x0409, 255);
    std::string text;
    if (!d)
        return "(stall)";
    // Skips the two-byte header and keeps the low byte of each UTF-16LE unit, so ASCII text comes
    // out as is. "FTDI", for example, arrives as a 10-byte descriptor.
    for (std::size_t i = 2; i + 1 < d->size(); i += 2)
        text.push_back(static_cast<char>((*d)[i]));
    return text;
}

} // namespace usbiptest
