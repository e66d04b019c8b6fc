#pragma once

#include "sim/usbip/Bus.h"
#include "sim/usbip/UsbDevice.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace usbip {

// One emulated device and its cable: plugs the device into a Bus (a
// socketpair whose host end goes to vhci-hcd, or to a test's host), serves
// USB/IP on its own thread while it is in, and pulls it out on request, at
// the device's scripted moment, or when the host lets go of the socket. A
// device pulled out may be plugged in again: the same model, a new
// enumeration, as with a cable put back into its socket.
class Plug {
  public:
    Plug(UsbDevice &device, Bus &bus, std::uint32_t speed = kSpeedFull);
    ~Plug();
    Plug(const Plug &) = delete;
    Plug &operator=(const Plug &) = delete;

    bool PlugIn(std::string *why);
    // Returns once the device is out: no URB is answered after it. Not
    // scripted: it is not put back by itself.
    void PullOut(const std::string &why = "pulled out");
    // A scripted pull-out from outside the device (a reader behind it took
    // a command): like the device's own script, it is followed by the
    // re-plug delay. It does not wait, so it is safe from any thread the
    // Plug's own thread never waits for (a reader's loop).
    void PullOutSoon(const std::string &why);
    bool PluggedIn() const;
    // After a scripted unplug the device goes back in this much later.
    void ReplugAfter(std::chrono::milliseconds delay);

    // What happened, one line each: "plugged in (port 3)", "pulled out:
    // after 120 bytes from the host", "plug-in failed: ...".
    std::vector<std::string> Events() const;
    bool WaitForEvents(std::size_t count, std::chrono::milliseconds limit) const;
    void OnEvent(std::function<void(const std::string &)> sink);
    // Called on the Plug's thread each time the device has gone out, with
    // no lock held (e.g. to power-cycle the reader behind an adapter).
    void OnPulledOut(std::function<void()> hook);

    UsbDevice &Device() { return device_; }

  private:
    bool AttachLocked(std::string *why);
    void Run();
    void Serve(int fd);
    bool Receive(int fd, Bytes &inbound);
    bool Answer(int fd, const Scan &scan);
    bool SendCompletions(int fd);
    void Disconnect(std::unique_lock<std::mutex> &lock, const std::string &why);
    void Event(const std::string &line);
    void Wake();

    UsbDevice &device_;
    Bus &bus_;
    std::uint32_t speed_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    int fd_ = -1;
    int port_ = -1;
    int wake_ = -1;
    bool stop_ = false;
    struct PullRequest {
        std::string why;
        bool scripted; // the re-plug delay applies
    };
    std::optional<PullRequest> pullRequest_;
    std::optional<std::chrono::milliseconds> replugDelay_;
    std::optional<Clock::time_point> replugAt_;
    std::uint32_t plugCount_ = 0;
    std::vector<std::string> events_;
    std::function<void(const std::string &)> sink_;
    std::function<void()> pulledOut_;
    std::thread thread_;
};

} // namespace usbip
