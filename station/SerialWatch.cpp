/*
 * Watches serial COM ports appear and disappear and sends each change as a ReaderEvent to a sink.
 * MakeSerialWatch picks the source: an inotify watch on the COM_PORT_DIR directory when that
 * variable is set and non-empty, otherwise udev tty events named through the port map.
 * SerialWatchBase owns the thread. Start opens the source and takes a first list, then Run polls
 * the source and an eventfd. On each readable event, the subclass's Take updates a copy of the
 * list, the copy is stored under the mutex, and CompareReaderLists turns the difference into
 * events. Stop signals the eventfd, joins the thread and closes the source.
 */
#include "serial/PortMap.h"
#include "station/ReaderWatch.h"

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

const char *ComPortDir() {
    // An empty value counts as unset, so the udev watch is used.
    const char *dir = std::getenv("COM_PORT_DIR");
    return dir && *dir ? dir : nullptr;
}

// "COMn" as the resolver takes it (any case), spelled "COMn".
std::string ComName(const std::string &entry) {
    // Names the parser rejects come back empty, which every caller uses to skip the entry. For
    // example, "com3" becomes "COM3".
    unsigned long number = 0;
    return ParseComName(entry, number) ? "COM" + std::to_string(number) : std::string();
}

// The thread, its stop descriptor and the list of what is there; the source
// of events is the subclass's.
class SerialWatchBase : public ReaderWatch {
  public:
    // By the time this runs, the subclass is destroyed and its Close is no longer reached
    // virtually. Each subclass destructor therefore calls Stop first, and this call then finds the
    // thread already joined.
    ~SerialWatchBase() override { Stop(); }

    bool Start(ReaderEventSink sink, std::string *why) override {
        // The eventfd exists only to wake the thread's poll when Stop writes to it. why must not
        // be null on failure.
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) {
            *why = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        // The sink is in place before the thread exists, so Run never sees an empty sink.
        sink_ = std::move(sink);
        // The source first, the list after: nothing falls between the two.
        if (!Open(why))
            return false;
        {
            std::lock_guard lock(mu_);
            known_ = ListNow();
        }
        // The thread is started last. When Open fails, the thread is never joinable and Stop
        // returns at once.
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    void Stop() override {
        // After a join the thread is not joinable, so a second Stop is a no-op.
        if (!thread_.joinable())
            return;
        const std::uint64_t one = 1;
        // Adding 1 makes the eventfd readable, which wakes poll in Run. The write's result is not
        // needed.
        [[maybe_unused]] const ssize_t n = write(stopFd_, &one, sizeof one);
        thread_.join();
        // The source is closed only after the join, so Run never polls a closed descriptor.
        Close();
        close(stopFd_);
        stopFd_ = -1;
    }

    std::vector<std::string> Known() const override {
        std::lock_guard lock(mu_);
        return known_;
    }

  protected:
    virtual bool Open(std::string *why) = 0;
    virtual void Close() = 0;
    virtual int Fd() const = 0;
    virtual std::vector<std::string> ListNow() = 0;
    // Reads what the source has to tell and returns the COM names now there.
    virtual std::vector<std::string> Take(std::vector<std::string> known) = 0;

  private:
    void Run() {
        for (;;) {
            // Fd() is read anew on each pass, and revents start at zero in the initialiser.
            pollfd fds[2] = {{stopFd_, POLLIN, 0}, {Fd(), POLLIN, 0}};
            // On EINTR the revents stay zero, so the checks below fall through to another poll.
            // Any other poll error ends the thread.
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            // Any revents on the stop descriptor, readable or an error, ends the loop.
            if (fds[0].revents)
                return;
            // An error or hang-up on the source without data only polls again.
            if (!(fds[1].revents & POLLIN))
                continue;
            std::vector<std::string> before;
            {
                std::lock_guard lock(mu_);
                before = known_;
            }
            // Take works on a copy outside the lock. Known() keeps returning the old list until
            // the new one is stored.
            std::vector<std::string> now = Take(before);
            {
                std::lock_guard lock(mu_);
                known_ = now;
            }
            // Events come from the difference between the two lists, stamped with the current line
            // clock.
            for (const ReaderEvent &event :
                 CompareReaderLists(ReaderRoad::Serial, before, now, LineClock::now()))
                sink_(event);
        }
    }

    ReaderEventSink sink_;
    std::thread thread_;
    int stopFd_ = -1;
    mutable std::mutex mu_;
    std::vector<std::string> known_;
};

// COM_PORT_DIR: the directory is the station's list of ports.
class ComDirWatch : public SerialWatchBase {
  public:
    explicit ComDirWatch(std::string dir) : dir_(std::move(dir)) {}
    ~ComDirWatch() override { Stop(); }

  protected:
    bool Open(std::string *why) override {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // errno names whichever call failed. If only the watch fails, fd_ stays open until Close.
        if (fd_ < 0 || inotify_add_watch(fd_, dir_.c_str(),
                                         IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
            *why = "cannot watch " + dir_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    void Close() override {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int Fd() const override { return fd_; }

    std::vector<std::string> ListNow() override {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code overload makes an unreadable directory yield an empty list instead of
        // throwing. Non-COM entries are skipped, and the result is sorted.
        for (const auto &entry : std::filesystem::directory_iterator(dir_, ec))
            if (std::string name = ComName(entry.path().filename().string()); !name.empty())
                names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> Take(std::vector<std::string> known) override {
        // The buffer is aligned so each record can be read as an inotify_event in place.
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        // The descriptor is non-blocking, so this loop drains every queued event and ends when
        // read reports nothing more.
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                // Each record is a header followed by len bytes of padded name. The next record
                // starts after both.
                p += sizeof(inotify_event) + event->len;
                // Events with len 0 carry no name and are skipped along with non-COM names.
                const std::string name = event->len ? ComName(event->name) : std::string();
                if (name.empty())
                    continue;
                const auto at = std::find(known.begin(), known.end(), name);
                // Create and move-in add the name if it is not yet listed. Delete and move-out
                // remove it, so a rename inside the directory removes the old name and adds the
                // new one.
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    if (at == known.end())
                        known.push_back(name);
                } else if (at != known.end()) {
                    known.erase(at);
                }
            }
        }
        return known;
    }

  private:
    std::string dir_;
    int fd_ = -1;
};

// udev: tty devices coming and going, named by the port map.
class UdevWatch : public SerialWatchBase {
  public:
    ~UdevWatch() override { Stop(); }

  protected:
    bool Open(std::string *why) override {
        udev_ = udev_new();
        // The monitor is only created when a udev context exists. A missing context fails the same
        // way as a failed monitor.
        monitor_ = udev_ ? udev_monitor_new_from_netlink(udev_, "udev") : nullptr;
        if (!monitor_ ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0) {
            *why = "cannot listen to udev's tty events";
            return false;
        }
        return true;
    }
    void Close() override {
        if (monitor_)
            udev_monitor_unref(monitor_);
        if (udev_)
            udev_unref(udev_);
        monitor_ = nullptr;
        udev_ = nullptr;
    }
    int Fd() const override { return udev_monitor_get_fd(monitor_); }

    std::vector<std::string> ListNow() override {
        std::vector<std::string> names;
        std::error_code ec;
        const LoadedPortMap map = LoadPortMap();
        // A map entry counts when its path exists, named by its number: entry 3 gives "COM3".
        for (const auto &[number, path] : map.map.Entries())
            if (std::filesystem::exists(path, ec))
                names.push_back("COM" + std::to_string(number));
        return names;
    }

    std::vector<std::string> Take(std::vector<std::string> known) override {
        // Read each time: com-ports may have mapped the new device a moment ago.
        const LoadedPortMap map = LoadPortMap();
        // Every device queued since the last poll is handled before returning. The loop ends when
        // no device is left.
        while (udev_device *device = udev_monitor_receive_device(monitor_)) {
            const char *action = udev_device_get_action(device);
            const char *node = udev_device_get_devnode(device);
            std::vector<std::string> links;
            for (udev_list_entry *e = udev_device_get_devlinks_list_entry(device); e;
                 e = udev_list_entry_get_next(e))
                links.emplace_back(udev_list_entry_get_name(e));
            const std::string name =
                node && action ? ComNameOfDevice(map.map.Entries(), node, links) : std::string();
            const auto at = std::find(known.begin(), known.end(), name);
            // strcmp is reached only with a non-empty name, which requires a non-null action.
            // Actions other than add and remove leave the list unchanged.
            if (!name.empty() && std::strcmp(action, "add") == 0 && at == known.end())
                known.push_back(name);
            else if (!name.empty() && std::strcmp(action, "remove") == 0 && at != known.end())
                known.erase(at);
            // Each received device is released after its name is taken.
            udev_device_unref(device);
        }
        return known;
    }

  private:
    udev *udev_ = nullptr;
    udev_monitor *monitor_ = nullptr;
};

} // namespace

std::unique_ptr<ReaderWatch> MakeSerialWatch() {
    // COM_PORT_DIR takes precedence whenever it is set and non-empty, mirroring how the station
    // resolves COM names.
    if (const char *dir = ComPortDir())
        return std::make_unique<ComDirWatch>(dir);
    return std::make_unique<UdevWatch>();
}
