#pragma once

#include "station/LineMode.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Readers arriving and leaving, as the system announces them: every wait is
// a wait for the system's own event, never a look every so often.
//
// PC/SC: pcsc-lite's reader notification (SCardGetStatusChange on
// "\\?PnP?\Notification"); for a pcscd that does not offer it, a wait on the
// readers known so far, which ends when one of them changes. A pcscd that
// ends, restarts or never answers is waited for again (its socket appearing);
// the reader lists before and after are compared, so a reader present on
// both sides of a restart has not come or gone.
//
// Serial: under COM_PORT_DIR the COM names appearing in and vanishing from
// that directory (inotify); otherwise udev's tty devices that the port map
// names (a libudev monitor), as "COMn".

struct ReaderEvent {
    enum class Change { Arrived, Left };
    Change change = Change::Arrived;
    ReaderPlace place;
    LineClock::time_point at{}; // when the watcher learned of it
};

using ReaderEventSink = std::function<void(const ReaderEvent &)>;

// What changed from one reader list to the next, departures first.
std::vector<ReaderEvent> CompareReaderLists(ReaderRoad road, const std::vector<std::string> &before,
                                            const std::vector<std::string> &after,
                                            LineClock::time_point at);

// The COM name (of port map entries, number -> device path) that names a
// device known by its node and its links (/dev/serial/by-id/...); empty when
// the map names none of them.
std::string ComNameOfDevice(const std::map<unsigned long, std::string> &portMap,
                            const std::string &devnode, const std::vector<std::string> &devlinks);

// One watching thread. The sink is called on that thread, one event at a
// time; the readers present when the watch starts are Known(), not arrivals.
class ReaderWatch {
  public:
    virtual ~ReaderWatch() = default;
    // Returns once the starting list is taken: what arrives after it is told.
    virtual bool Start(ReaderEventSink sink, std::string *why) = 0;
    // Ends the wait at once and joins the thread; the sink is not called
    // after it returns.
    virtual void Stop() = 0;
    virtual std::vector<std::string> Known() const = 0;
};

// usePnp false: the wait on the known readers, as for a pcscd without the
// notification.
std::unique_ptr<ReaderWatch> MakePcscWatch(bool usePnp = true);
// inotify on $COM_PORT_DIR when it is set, else the udev monitor.
std::unique_ptr<ReaderWatch> MakeSerialWatch();
