#pragma once

#include "sim/usbip/UsbIpWire.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace usbip {

using Clock = std::chrono::steady_clock;

// What a device says about itself, one table per device: the device
// descriptor, the whole configuration (configuration, interface, class and
// endpoint descriptors in the order GET_DESCRIPTOR returns them), and the
// strings their i-fields name (index 1 is strings[0]). Language 0409 only.
struct DescriptorTable {
    Bytes device;
    Bytes configuration;
    std::vector<std::string> strings;
};

// A transfer on a bulk or interrupt endpoint, kept by the device until it
// completes it or the host cancels it.
struct Urb {
    std::uint32_t seqnum = 0;
    std::uint32_t ep = 0;
    bool in = false;
    std::uint32_t length = 0; // IN: room the host gave
    Bytes data;               // OUT: the bytes
    std::size_t taken = 0;    // OUT: how many of them the device has taken so far
};

// Standard control requests (GET_DESCRIPTOR, SET_CONFIGURATION,
// GET_STATUS...) are answered here from the table; class and vendor requests
// and the data endpoints are the device model's. Each model keeps its
// pending URBs in a queue per endpoint and completes them from Service(),
// which the link calls after every event and at the deadline the model
// names (a latency timer, the next byte time of a line).
//
// The link calls everything with Lock() held, so a test or the station
// may look at the model from another thread under the same lock.
class UsbDevice {
  public:
    virtual ~UsbDevice() = default;

    virtual const DescriptorTable &Table() const = 0;
    // Identity for messages and records, e.g. "FT232R 0403:6001".
    virtual std::string Name() const = 0;

    // nullopt stalls the request (the host sees -EPIPE).
    std::optional<Bytes> Control(const Setup &setup, const Bytes &out);

    // A new URB on a data endpoint; false when the endpoint does not exist
    // (the host sees -EPIPE at once).
    bool Submit(Urb urb, Clock::time_point now);
    // True when the URB was still pending: it is gone, unanswered.
    bool Cancel(std::uint32_t seqnum);

    struct Completion {
        std::uint32_t seqnum = 0;
        std::int32_t status = 0;
        bool in = false;
        Bytes data;              // IN
        std::uint32_t taken = 0; // OUT
    };
    // Gives the model its turn and takes what it completed.
    std::vector<Completion> Service(Clock::time_point now);
    virtual std::optional<Clock::time_point> NextDeadline(Clock::time_point now) const;
    // A descriptor the link polls for the model (a serial line), or -1.
    virtual int EventFd() const { return -1; }

    // The cable is out (or back in): pending URBs are dropped with the link,
    // the configuration is forgotten, the model's own state (a card's
    // memory, the reader behind an adapter) stays as it was.
    void Unplugged();

    std::uint8_t Configuration() const { return configuration_; }
    std::mutex &Lock() const { return mu_; }

    // Scripted unplug: once `count` bytes from the host have gone through
    // the device (an adapter counts what reached the reader behind it, so
    // the cut can fall inside a frame), the device asks to be pulled out
    // and takes nothing more.
    void UnplugAfterBytes(std::uint64_t count) { unplugAfter_ = count; }
    std::uint64_t BytesThrough() const { return bytesThrough_; }
    // The reason of a scripted unplug that is due, once.
    std::optional<std::string> TakeUnplugRequest();
    bool UnplugRequested() const { return unplugRequest_.has_value() || unplugTaken_; }

  protected:
    virtual bool HasEndpoint(std::uint32_t ep, bool in) const = 0;
    virtual std::optional<Bytes> ClassRequest(const Setup &setup, const Bytes &out);
    virtual void OnConfigured() {}
    virtual void OnUnplugged() {}
    // Completes what it can of the pending URBs through Complete*.
    virtual void Run(Clock::time_point now) = 0;

    std::deque<Urb> &Pending(std::uint32_t ep, bool in);
    const std::deque<Urb> &Pending(std::uint32_t ep, bool in) const;
    void CompleteIn(const Urb &urb, Bytes data, std::int32_t status = 0);
    void CompleteOut(const Urb &urb, std::int32_t status = 0);

    // How many more host bytes may go through before a scripted unplug.
    std::uint64_t BytesAllowed() const;
    void CountBytes(std::uint64_t count);
    void RequestUnplug(std::string why);

  private:
    std::optional<Bytes> Standard(const Setup &setup);
    std::optional<Bytes> Descriptor(std::uint16_t value) const;

    mutable std::mutex mu_;
    std::uint8_t configuration_ = 0;
    std::uint8_t alternate_ = 0;
    // Index: ep * 2 + (in ? 1 : 0).
    std::deque<Urb> pending_[32];
    std::vector<Completion> done_;
    std::optional<std::uint64_t> unplugAfter_;
    std::uint64_t bytesThrough_ = 0;
    std::optional<std::string> unplugRequest_;
    bool unplugTaken_ = false;
};

// Builders for the descriptor tables, little-endian as USB wants them.
Bytes DeviceDescriptor(std::uint16_t bcdUsb, std::uint8_t deviceClass, std::uint8_t maxPacket0,
                       std::uint16_t vendor, std::uint16_t product, std::uint16_t bcdDevice,
                       std::uint8_t iManufacturer, std::uint8_t iProduct, std::uint8_t iSerial);
// Wraps the interface, class and endpoint descriptors in a configuration
// descriptor with the total length filled in.
Bytes ConfigurationDescriptor(std::uint8_t interfaces, std::uint8_t attributes,
                              std::uint8_t maxPower2mA, const Bytes &body);
Bytes InterfaceDescriptor(std::uint8_t number, std::uint8_t endpoints, std::uint8_t cls,
                          std::uint8_t subClass, std::uint8_t protocol, std::uint8_t iInterface);
Bytes EndpointDescriptor(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket,
                         std::uint8_t interval);
void Append(Bytes &to, const Bytes &more);
void PutLittle16(Bytes &to, std::uint16_t value);
void PutLittle32(Bytes &to, std::uint32_t value);

// Request types and the standard requests.
inline constexpr std::uint8_t kDirToHost = 0x80;
inline constexpr std::uint8_t kTypeMask = 0x60;
inline constexpr std::uint8_t kTypeStandard = 0x00;
inline constexpr std::uint8_t kTypeClass = 0x20;
inline constexpr std::uint8_t kTypeVendor = 0x40;
inline constexpr std::uint8_t kBulk = 0x02;
inline constexpr std::uint8_t kInterrupt = 0x03;

} // namespace usbip
