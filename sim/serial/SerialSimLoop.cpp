/*
 * Runs every adopted reader on one background thread. Each round copies the reader pointers under
 * the lock, polls their descriptors and an eventfd with the nearest deadline as time-out, and then
 * lets each reader Service itself. Wake writes the eventfd so a new round starts at once after a
 * reader or script changes state.
 */
#include "sim/serial/SerialSimLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace serialsim {

SerialSimLoop::SerialSimLoop() {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    // The thread starts last, once wake_ exists, since Run polls it at once.
    thread_ = std::thread([this] { Run(); });
}

SerialSimLoop::~SerialSimLoop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    Wake();
    thread_.join();
    // Readers are destroyed only after the thread has joined, so the raw pointers Run holds never
    // outlive them.
    readers_.clear();
    ::close(wake_);
}

void SerialSimLoop::Wake() {
    std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing is lost.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void SerialSimLoop::Adopt(std::unique_ptr<SimulatedReader> reader) {
    // The reader gets its wake callback before Run can see it.
    reader->AttachLoop([this] { Wake(); });
    {
        std::lock_guard lock(mu_);
        readers_.push_back(std::move(reader));
    }
    Wake();
}

void SerialSimLoop::Run() {
    std::vector<SimulatedReader *> readers;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stop_)
                return;
            readers.clear();
            for (auto &r : readers_)
                readers.push_back(r.get());
        }
        auto now = Clock::now();
        // fds[0] is always the eventfd, so reader i sits at fds[i + 1], as the Service loop below
        // expects.
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        std::optional<Clock::time_point> deadline;
        for (SimulatedReader *r : readers) {
            fds.push_back(pollfd{r->PollFd(), r->PollEvents(now), 0});
            if (auto d = r->NextDeadline(now); d && (!deadline || *d < *deadline))
                deadline = d;
        }
        int timeout = -1;
        if (deadline) {
            // Rounded up so poll does not return just before the deadline: 2.3 ms left gives 3 ms.
            // A deadline already past gives 0.
            auto wait = std::chrono::ceil<milliseconds>(*deadline - now).count();
            timeout = static_cast<int>(std::max<decltype(wait)>(wait, 0));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            // Reading resets the eventfd counter so the next poll blocks again.
            [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
        }
        now = Clock::now();
        // Every reader is serviced each round, with or without events, so expired pauses and due
        // output are handled.
        for (std::size_t i = 0; i < readers.size(); ++i)
            readers[i]->Service(fds[i + 1].revents, now);
    }
}

} // namespace serialsim
