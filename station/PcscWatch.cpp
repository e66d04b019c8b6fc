#include "common/Deadline.h"
#include "readers/PcscdProbe.h"
#include "station/ReaderWatch.h"

#include <winscard.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";
// A pcscd that has gone and not come back within this long has taken its
// readers with it; a restart (the simulated station's, a package upgrade's)
// is over well within it.
constexpr int kPcscdGoneLimitMs = 10000;
constexpr int kFirstAskAgainMs = 50;
constexpr int kLastAskAgainMs = 5000;
// SCardCancel reaches only a wait already made; Stop repeats it until the
// thread has seen it, for the thread that was about to start its wait.
constexpr auto kCancelRepeat = std::chrono::milliseconds(200);
// How long a list with readers missing must stay so before they are told
// as gone (see WaitForChange): a restart of pcscd is not readers pulled out
// and plugged in again.
constexpr DWORD kSettleLimitMs = 1000;

std::vector<std::string> ListReaders(SCARDCONTEXT context, LONG *rv) {
    DWORD length = 0;
    *rv = SCardListReaders(context, nullptr, nullptr, &length);
    if (*rv == SCARD_E_NO_READERS_AVAILABLE) {
        *rv = SCARD_S_SUCCESS;
        return {};
    }
    if (*rv != SCARD_S_SUCCESS)
        return {};
    std::string buffer(length, '\0');
    *rv = SCardListReaders(context, nullptr, buffer.data(), &length);
    if (*rv == SCARD_E_NO_READERS_AVAILABLE)
        *rv = SCARD_S_SUCCESS;
    std::vector<std::string> names;
    if (*rv != SCARD_S_SUCCESS)
        return names;
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
        const std::size_t end = buffer.find('\0', at);
        names.push_back(buffer.substr(at, end - at));
        at = end == std::string::npos ? buffer.size() : end + 1;
    }
    return names;
}

class PcscWatch : public ReaderWatch {
  public:
    explicit PcscWatch(bool usePnp) : usePnp_(usePnp) {}
    ~PcscWatch() override { Stop(); }

    bool Start(ReaderEventSink sink, std::string *why) override {
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) {
            *why = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        sink_ = std::move(sink);
        // A pcscd that is not there yet is waited for by the thread.
        if (Connect())
            known_ = List();
        // The thread starts from these; what differs when it first looks is
        // told.
        thread_ = std::thread(&PcscWatch::Run, this);
        return true;
    }

    void Stop() override {
        if (!thread_.joinable())
            return;
        stop_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stopFd_, &one, sizeof one);
        std::unique_lock lock(mu_);
        while (!ended_) {
            if (context_)
                SCardCancel(context_);
            ended_cv_.wait_for(lock, kCancelRepeat);
        }
        lock.unlock();
        thread_.join();
        close(stopFd_);
        stopFd_ = -1;
    }

    std::vector<std::string> Known() const override {
        std::lock_guard lock(mu_);
        return known_;
    }

  private:
    bool Connect() {
        SCARDCONTEXT context = 0;
        if (EstablishPcscContext(&context) != SCARD_S_SUCCESS)
            return false;
        std::lock_guard lock(mu_);
        context_ = context;
        return true;
    }

    void Disconnect() {
        SCARDCONTEXT context;
        {
            std::lock_guard lock(mu_);
            context = context_;
            context_ = 0;
        }
        if (context)
            SCardReleaseContext(context);
    }

    std::vector<std::string> List() {
        LONG rv = SCARD_S_SUCCESS;
        std::vector<std::string> names = ListReaders(context_, &rv);
        if (rv != SCARD_S_SUCCESS)
            Disconnect();
        return names;
    }

    bool Departures(const std::vector<std::string> &now) const {
        for (const std::string &name : known_)
            if (std::find(now.begin(), now.end(), name) == now.end())
                return true;
        return false;
    }

    void Report(const std::vector<std::string> &now) {
        std::vector<std::string> before;
        {
            std::lock_guard lock(mu_);
            before = known_;
            known_ = now;
        }
        for (const ReaderEvent &event :
             CompareReaderLists(ReaderRoad::Pcsc, before, now, LineClock::now()))
            if (!stop_)
                sink_(event);
    }

    void Run() {
        while (!stop_) {
            if (!context_ && !WaitForPcscd())
                break;
            if (!context_)
                continue;
            WaitForChange();
        }
        Disconnect();
        std::lock_guard lock(mu_);
        ended_ = true;
        ended_cv_.notify_all();
    }

    // pcsc-lite's waits for changes; the lists are compared after each.
    void WaitForChange() {
        // A list missing readers may be a pcscd that is ending (it removes
        // its readers before it closes its clients' connections) or one that
        // has just started (still adding them): a departure is told only
        // when pcscd is still there and nothing has changed for a while.
        std::optional<std::vector<std::string>> departing;
        const auto compare = [&] {
            const std::vector<std::string> now = List();
            if (!context_)
                return false; // pcscd went during the listing
            if (Departures(now)) {
                departing = now;
                return true;
            }
            departing.reset();
            Report(now);
            return true;
        };
        if (!compare())
            return;
        // The notification, or else every reader now listed.
        const std::vector<std::string> watched =
            usePnp_ ? std::vector<std::string>{kPnpReader} : departing.value_or(known_);
        std::vector<SCARD_READERSTATE> states;
        for (const std::string &name : watched) {
            SCARD_READERSTATE state{};
            state.szReader = name.c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            states.push_back(state);
        }
        if (states.empty()) {
            // Nothing pcscd could tell us about without the notification.
            WaitReadable(-1, -1);
            return;
        }
        // The first call tells the current states; the next ones wait.
        LONG rv = SCardGetStatusChange(context_, 0, states.data(), states.size());
        while (!stop_ && (rv == SCARD_S_SUCCESS || rv == SCARD_E_TIMEOUT)) {
            if (usePnp_ && (states[0].dwEventState & SCARD_STATE_UNKNOWN)) {
                usePnp_ = false; // this pcscd offers no notification
                return;
            }
            for (SCARD_READERSTATE &state : states)
                state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
            rv = SCardGetStatusChange(context_, departing ? kSettleLimitMs : INFINITE,
                                      states.data(), states.size());
            if (rv == SCARD_E_TIMEOUT && departing) {
                Report(*departing); // pcscd stayed: the readers were pulled out
                departing.reset();
                if (!usePnp_)
                    return; // the list of readers to watch has changed
                continue;
            }
            if (rv != SCARD_S_SUCCESS)
                break;
            const std::size_t before = known_.size();
            if (!compare())
                return;
            if (!usePnp_ && known_.size() != before)
                return;
        }
        if (stop_ || rv == SCARD_E_CANCELLED)
            return;
        if (rv == SCARD_E_UNKNOWN_READER) {
            // Without the notification: a reader went between the listing
            // and the wait; with it: this pcscd does not offer it.
            usePnp_ = false;
            return;
        }
        // pcscd has gone (ended, restarting): its readers are compared when
        // it is back.
        Disconnect();
    }

    // Waits for pcscd to answer again. pcscd announces nothing when it is
    // back: its socket reappearing wakes the wait, but the socket is bound
    // before it listens, and under systemd it never goes away at all. So
    // while pcscd is away it is asked again after growing pauses, and at
    // once when its socket's directory changes. After kPcscdGoneLimitMs
    // away, its readers have left.
    bool WaitForPcscd() {
        const std::filesystem::path socket = PcscdSocketPath();
        const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify >= 0)
            inotify_add_watch(inotify, socket.parent_path().c_str(),
                              IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO);
        const auto goneAt = LineClock::now() + std::chrono::milliseconds(kPcscdGoneLimitMs);
        bool reportedGone = false;
        int pauseMs = kFirstAskAgainMs;
        // Not at once: a pcscd that takes the connection and fails the wait
        // straight away must not make this a busy loop.
        bool ask = false;
        while (!stop_ && !(ask && Connect())) {
            ask = true;
            int limit = pauseMs;
            if (!reportedGone)
                limit = std::min(pauseMs, MillisecondsLeft(goneAt));
            if (WaitReadable(inotify, limit)) {
                char buffer[4096];
                while (read(inotify, buffer, sizeof buffer) > 0) {
                }
                pauseMs = kFirstAskAgainMs;
                continue;
            }
            pauseMs = std::min(pauseMs * 2, kLastAskAgainMs);
            if (!stop_ && !reportedGone && LineClock::now() >= goneAt) {
                Report({});
                reportedGone = true;
            }
        }
        if (inotify >= 0)
            close(inotify);
        return !stop_;
    }

    // Until fd is readable (true), the limit passes or Stop is called.
    bool WaitReadable(int fd, int limitMs) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd, POLLIN, 0}};
        const int n = poll(fds, fd >= 0 ? 2 : 1, limitMs);
        return n > 0 && fd >= 0 && (fds[1].revents & POLLIN);
    }

    bool usePnp_;
    ReaderEventSink sink_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int stopFd_ = -1;
    mutable std::mutex mu_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
    SCARDCONTEXT context_ = 0;
    std::vector<std::string> known_;
};

} // namespace

std::unique_ptr<ReaderWatch> MakePcscWatch(bool usePnp) {
    return std::make_unique<PcscWatch>(usePnp);
}
