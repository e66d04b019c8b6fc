/*
 * Plugs a UsbDevice into a Bus through a socketpair and serves USB/IP on it from a worker thread.
 * While unplugged, the thread sleeps on an eventfd, and it attaches by itself when a scheduled
 * replug falls due. While plugged in, it polls the socket, the eventfd and the device's own fd. It
 * answers commands, forwards completions, and disconnects on a pull request, a device-requested
 * unplug or a lost host. Public calls come from other threads and share state under mu_, waking
 * the thread with the eventfd. Events are recorded and announced through changed_. Disconnect
 * releases mu_ before taking the device's lock.
 */
#include "sim/usbip/Plug.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace usbip {

namespace {

// No deadline gives -1, so poll waits with no timeout. The wait is rounded up so poll does not
// wake just short of the deadline; 2.3 ms becomes 3. A past deadline gives 0.
int MillisecondsUntil(std::optional<Clock::time_point> deadline) {
    if (!deadline)
        return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

bool SendAll(int fd, const Bytes &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE. Partial
        // sends loop until everything is out, EINTR is retried, and 0 or any other error gives
        // false.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

Plug::Plug(UsbDevice &device, Bus &bus, std::uint32_t speed)
    : device_(device), bus_(bus), speed_(speed) {
    // Non-blocking, so the drain after poll never blocks. Several Wake calls add up in the
    // counter, and one read clears them all.
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    // The thread starts only after wake_ and the other members are set, because Run uses them
    // right away.
    thread_ = std::thread([this] { Run(); });
}

Plug::~Plug() {
    {
        std::lock_guard lock(mu_);
        // stop_ is set under mu_ and followed by Wake, so the thread sees it whether it is
        // sleeping in Run or polling in Serve. The join comes before the descriptors are closed.
        stop_ = true;
    }
    Wake();
    thread_.join();
    if (fd_ >= 0) {
        bus_.Detach(port_);
        ::close(fd_);
    }
    ::close(wake_);
}

bool Plug::PlugIn(std::string *why) {
    std::lock_guard lock(mu_);
    // Already plugged in: success, with no new event.
    if (fd_ >= 0)
        return true;
    // An explicit plug-in cancels any scheduled replug.
    replugAt_.reset();
    if (!AttachLocked(why)) {
        Event("plug-in failed: " + *why);
        return false;
    }
    return true;
}

bool Plug::AttachLocked(std::string *why) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *why = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    // busnum 1, a device number of its own per plug-in: only messages show it.
    const std::uint32_t devid = 1u << 16 | (++plugCount_ & 0xFFFF);
    const int port = bus_.Attach(pair[1], devid, speed_, why);
    ::close(pair[1]);
    if (port < 0) {
        ::close(pair[0]);
        return false;
    }
    fd_ = pair[0];
    port_ = port;
    Event("plugged in (port " + std::to_string(port) + ")");
    // Wake makes the thread leave its sleep in Run and start Serve on the new socket.
    Wake();
    return true;
}

void Plug::PullOut(const std::string &why) {
    std::unique_lock lock(mu_);
    if (fd_ < 0) {
        // Already out: only a pending replug is cancelled.
        replugAt_.reset();
        return;
    }
    pullRequest_ = PullRequest{why, false};
    Wake();
    // This blocks until the worker thread has disconnected or is stopping. A pull through here is
    // not scripted, so no replug follows.
    changed_.wait(lock, [&] { return fd_ < 0 || stop_; });
}

void Plug::PullOutSoon(const std::string &why) {
    std::lock_guard lock(mu_);
    if (fd_ < 0)
        return;
    // This is marked scripted, so the replug delay, if set, applies once the thread carries it
    // out. The call returns without waiting.
    pullRequest_ = PullRequest{why, true};
    Wake();
}

bool Plug::PluggedIn() const {
    std::lock_guard lock(mu_);
    return fd_ >= 0;
}

void Plug::ReplugAfter(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    // The delay applies only to scripted pulls and to unplugs the device asks for.
    replugDelay_ = delay;
}

std::vector<std::string> Plug::Events() const {
    std::lock_guard lock(mu_);
    return events_;
}

bool Plug::WaitForEvents(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    // events_ is never cleared, so count is a total since construction, not since the call.
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

void Plug::OnEvent(std::function<void(const std::string &)> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
}

void Plug::OnPulledOut(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    pulledOut_ = std::move(hook);
}

// Callers hold mu_, so the sink runs under it. The stored line lacks the device name, which only
// the sink's text carries.
void Plug::Event(const std::string &line) {
    const std::string text = device_.Name() + ": " + line;
    events_.push_back(line);
    if (sink_)
        sink_(text);
    changed_.notify_all();
}

void Plug::Wake() {
    std::uint64_t one = 1;
    // Any nonzero counter is enough to wake poll, so the result of the write is not needed.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void Plug::Run() {
    for (;;) {
        std::unique_lock lock(mu_);
        if (stop_)
            return;
        if (fd_ >= 0) {
            const int fd = fd_;
            lock.unlock();
            Serve(fd);
            continue;
        }
        // A due replug attaches here with mu_ held; on failure no new time is set, so it is not
        // retried.
        if (replugAt_ && Clock::now() >= *replugAt_) {
            replugAt_.reset();
            std::string why;
            if (!AttachLocked(&why))
                Event("plug-in failed: " + why);
            continue;
        }
        const int timeout = MillisecondsUntil(replugAt_);
        lock.unlock();
        pollfd p{wake_, POLLIN, 0};
        ::poll(&p, 1, timeout);
        std::uint64_t count;
        // Drains the eventfd counter so the next poll sleeps until a fresh Wake.
        [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
    }
}

// Serves the socket until the device goes out: the host closed it, a pull
// was asked for, the device's script said so, or the loop stops.
void Plug::Serve(int fd) {
    // Partial commands carry over between recv calls. The buffer is local, so each connection
    // starts empty.
    Bytes inbound;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            if (stop_)
                return;
            if (pullRequest_) {
                const PullRequest pull = *pullRequest_;
                pullRequest_.reset();
                // Disconnect releases mu_ while the device is told and holds it again before
                // returning.
                Disconnect(lock, pull.why);
                if (pull.scripted && replugDelay_)
                    replugAt_ = Clock::now() + *replugDelay_;
                return;
            }
        }
        std::optional<Clock::time_point> deadline;
        int eventFd;
        {
            // The deadline and the event fd are read under the device's lock, and again on every
            // pass, since both can change.
            std::lock_guard device(device_.Lock());
            deadline = device_.NextDeadline(Clock::now());
            eventFd = device_.EventFd();
        }
        pollfd fds[3] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}, {eventFd, POLLIN, 0}};
        if (::poll(fds, eventFd >= 0 ? 3 : 2, MillisecondsUntil(deadline)) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
        }
        bool hostGone = false;
        // Hang-up and error go through Receive too, where recv then reports 0 or an error.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
            hostGone = !Receive(fd, inbound);
        // Completions are collected on every pass, including poll timeouts, which is what drives
        // the device's timed work.
        if (!hostGone)
            hostGone = !SendCompletions(fd);
        std::optional<std::string> scripted;
        {
            std::lock_guard device(device_.Lock());
            // A device-requested unplug is checked after completions. SendCompletions drops the
            // batch once one is pending.
            scripted = device_.TakeUnplugRequest();
        }
        if (scripted || hostGone) {
            std::unique_lock lock(mu_);
            Disconnect(lock, scripted ? *scripted : "the host let go of the device");
            if (scripted && replugDelay_)
                replugAt_ = Clock::now() + *replugDelay_;
            return;
        }
    }
}

bool Plug::Receive(int fd, Bytes &inbound) {
    std::uint8_t buffer[16384];
    // MSG_DONTWAIT: a wake-up with no data gives EAGAIN, which keeps the connection.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    inbound.insert(inbound.end(), buffer, buffer + n);
    for (;;) {
        const Scan scan = ScanCommand(inbound);
        if (scan.kind == Scan::Kind::NeedMore)
            return true;
        if (scan.kind == Scan::Kind::Malformed) {
            std::lock_guard lock(mu_);
            Event("the host sent a malformed message: " + scan.why);
            return false;
        }
        if (!Answer(fd, scan))
            return false;
        // A command is erased only after it has been answered, and the loop goes on until only a
        // partial command is left.
        inbound.erase(inbound.begin(), inbound.begin() + static_cast<std::ptrdiff_t>(scan.length));
    }
}

bool Plug::Answer(int fd, const Scan &scan) {
    const auto now = Clock::now();
    std::unique_lock device(device_.Lock());
    // While a pull is pending, commands are swallowed with no reply at all.
    if (device_.UnplugRequested())
        return true; // the cable is being pulled: nothing more is answered
    if (scan.kind == Scan::Kind::Unlink) {
        const bool cancelled = device_.Cancel(scan.unlink.victim);
        device.unlock();
        // Cancelled is answered with -ECONNRESET, and 0 means the URB had already completed.
        return SendAll(fd, BuildRetUnlink(scan.unlink.seqnum, cancelled ? -ECONNRESET : 0));
    }
    const Submit &s = scan.submit;
    if (s.ep == 0) {
        // Control requests are answered at once. A refusal becomes -EPIPE, and an OUT success
        // reports the whole data stage as taken.
        const std::optional<Bytes> reply = device_.Control(s.setup, s.data);
        device.unlock();
        if (!reply)
            return SendAll(fd, s.direction == kDirIn ? BuildRetSubmitIn(s.seqnum, -EPIPE, {})
                                                     : BuildRetSubmitOut(s.seqnum, -EPIPE, 0));
        return SendAll(
            fd, s.direction == kDirIn
                    ? BuildRetSubmitIn(s.seqnum, 0, *reply)
                    : BuildRetSubmitOut(s.seqnum, 0, static_cast<std::uint32_t>(s.data.size())));
    }
    Urb urb{s.seqnum, s.ep, s.direction == kDirIn, s.length, s.data};
    // Accepted transfers get no reply here; their completion arrives later through
    // SendCompletions. A refused one gets -EPIPE at once.
    if (!device_.Submit(std::move(urb), now)) {
        device.unlock();
        return SendAll(fd, s.direction == kDirIn ? BuildRetSubmitIn(s.seqnum, -EPIPE, {})
                                                 : BuildRetSubmitOut(s.seqnum, -EPIPE, 0));
    }
    return true;
}

bool Plug::SendCompletions(int fd) {
    std::vector<UsbDevice::Completion> done;
    {
        std::lock_guard device(device_.Lock());
        // Completions are gathered under the device's lock and sent after it is released.
        done = device_.Service(Clock::now());
        if (device_.UnplugRequested())
            return true; // pulled out before these reached the host
    }
    for (const UsbDevice::Completion &c : done)
        if (!SendAll(fd, c.in ? BuildRetSubmitIn(c.seqnum, c.status, c.data)
                              : BuildRetSubmitOut(c.seqnum, c.status, c.taken)))
            return false;
    return true;
}

void Plug::Disconnect(std::unique_lock<std::mutex> &lock, const std::string &why) {
    if (fd_ < 0)
        return;
    // Detach first: the kernel then drops the device at once, instead of
    // noticing a closed socket as a link error.
    bus_.Detach(port_);
    ::close(fd_);
    fd_ = -1;
    port_ = -1;
    Event("pulled out: " + why);
    // The hook is copied so it can run without mu_, unaffected by a concurrent OnPulledOut.
    const std::function<void()> pulledOut = pulledOut_;
    lock.unlock();
    {
        std::lock_guard device(device_.Lock());
        // The device is told only after the socket is closed and mu_ is released.
        device_.Unplugged();
    }
    if (pulledOut)
        pulledOut();
    lock.lock();
    // mu_ is held again for the caller's lock, and the notify wakes PullOut and WaitForEvents.
    changed_.notify_all();
}

} // namespace usbip
