/*
 * Provides the device side common to all models: standard control requests answered from the
 * model's DescriptorTable, per-endpoint URB queues with a completion list, and the byte count
 * behind a scripted unplug. Submit queues an URB and gives the model a turn at once; Service gives
 * another turn and hands over the completions; Unplugged clears the link state. The builders lay
 * descriptors out little-endian.
 */
#include "sim/usbip/UsbDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace usbip {

namespace {

enum : std::uint8_t {
    kGetStatus = 0x00,
    kClearFeature = 0x01,
    kSetFeature = 0x03,
    kSetAddress = 0x05,
    kGetDescriptor = 0x06,
    kGetConfiguration = 0x08,
    kSetConfiguration = 0x09,
    kGetInterface = 0x0A,
    kSetInterface = 0x0B,
};

enum : std::uint8_t { kDescDevice = 1, kDescConfiguration = 2, kDescString = 3 };

constexpr std::uint16_t kLanguageUsEnglish = 0x0409;

// The length counts the two header bytes plus two per character: "AB" gives {6, 3, 'A', 0, 'B',
// 0}.
Bytes StringDescriptor(const std::string &text) {
    // The strings here are ASCII; UTF-16LE is then one zero byte per char.
    Bytes out{static_cast<std::uint8_t>(2 + 2 * text.size()), kDescString};
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

} // namespace

// Low byte first: 0x0403 becomes 03 04.
void PutLittle16(Bytes &to, std::uint16_t value) {
    to.push_back(static_cast<std::uint8_t>(value));
    to.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLittle32(Bytes &to, std::uint32_t value) {
    PutLittle16(to, static_cast<std::uint16_t>(value));
    PutLittle16(to, static_cast<std::uint16_t>(value >> 16));
}

void Append(Bytes &to, const Bytes &more) {
    to.insert(to.end(), more.begin(), more.end());
}

Bytes DeviceDescriptor(std::uint16_t bcdUsb, std::uint8_t deviceClass, std::uint8_t maxPacket0,
                       std::uint16_t vendor, std::uint16_t product, std::uint16_t bcdDevice,
                       std::uint8_t iManufacturer, std::uint8_t iProduct, std::uint8_t iSerial) {
    // Eighteen bytes: length, type, bcdUSB, class with subclass and protocol 0, endpoint-0 packet
    // size, vendor, product, bcdDevice, the three string indexes, and one configuration.
    Bytes d{18, kDescDevice};
    PutLittle16(d, bcdUsb);
    d.insert(d.end(), {deviceClass, 0, 0, maxPacket0});
    PutLittle16(d, vendor);
    PutLittle16(d, product);
    PutLittle16(d, bcdDevice);
    d.insert(d.end(), {iManufacturer, iProduct, iSerial, 1});
    return d;
}

Bytes ConfigurationDescriptor(std::uint8_t interfaces, std::uint8_t attributes,
                              std::uint8_t maxPower2mA, const Bytes &body) {
    Bytes c{9, kDescConfiguration};
    // wTotalLength covers this header and the body: one interface and two endpoints give 9 + 9 + 7
    // + 7 = 32. Then come the interface count, configuration value 1, no string, attributes and
    // power.
    PutLittle16(c, static_cast<std::uint16_t>(9 + body.size()));
    c.insert(c.end(), {interfaces, 1, 0, attributes, maxPower2mA});
    Append(c, body);
    return c;
}

Bytes InterfaceDescriptor(std::uint8_t number, std::uint8_t endpoints, std::uint8_t cls,
                          std::uint8_t subClass, std::uint8_t protocol, std::uint8_t iInterface) {
    return {9, 4, number, 0, endpoints, cls, subClass, protocol, iInterface};
}

Bytes EndpointDescriptor(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket,
                         std::uint8_t interval) {
    Bytes e{7, 5, address, attributes};
    PutLittle16(e, maxPacket);
    e.push_back(interval);
    return e;
}

// Class and vendor requests both go to ClassRequest. An IN reply longer than wLength is cut to it,
// so a request for 9 bytes of the configuration descriptor gets only its header.
std::optional<Bytes> UsbDevice::Control(const Setup &setup, const Bytes &out) {
    std::optional<Bytes> reply = (setup.requestType & kTypeMask) == kTypeStandard
                                     ? Standard(setup)
                                     : ClassRequest(setup, out);
    if (reply && (setup.requestType & kDirToHost) && reply->size() > setup.length)
        reply->resize(setup.length);
    return reply;
}

std::optional<Bytes> UsbDevice::Standard(const Setup &setup) {
    const bool toHost = setup.requestType & kDirToHost;
    switch (setup.request) {
    case kGetDescriptor:
        return toHost ? Descriptor(setup.value) : std::nullopt;
    case kGetStatus:
        // Bus-powered, no remote wake-up; interfaces and endpoints not halted.
        return Bytes{0, 0};
    case kSetAddress: // vhci-hcd addresses the device itself; never sent here
    case kClearFeature:
    case kSetFeature:
        return Bytes{};
    case kGetConfiguration:
        return Bytes{configuration_};
    // Only 0 and 1 are accepted. Either one resets the alternate setting, and 1 calls OnConfigured
    // each time it is set, even when already configured.
    case kSetConfiguration: {
        const std::uint8_t value = static_cast<std::uint8_t>(setup.value);
        if (value > 1)
            return std::nullopt;
        configuration_ = value;
        alternate_ = 0;
        if (value == 1)
            OnConfigured();
        return Bytes{};
    }
    case kGetInterface:
        return Bytes{alternate_};
    case kSetInterface:
        // Every interface here has alternate setting 0 only.
        if (setup.value != 0)
            return std::nullopt;
        return Bytes{};
    default:
        return std::nullopt;
    }
}

// The high byte of wValue is the descriptor type and the low byte its index. String index n is
// strings[n - 1], so with two strings, index 3 stalls.
std::optional<Bytes> UsbDevice::Descriptor(std::uint16_t value) const {
    const DescriptorTable &table = Table();
    const std::uint8_t index = static_cast<std::uint8_t>(value);
    switch (value >> 8) {
    case kDescDevice:
        return table.device;
    case kDescConfiguration:
        if (index != 0)
            return std::nullopt;
        return table.configuration;
    case kDescString:
        if (index == 0)
            return Bytes{4, kDescString, kLanguageUsEnglish & 0xFF, kLanguageUsEnglish >> 8};
        if (index > table.strings.size())
            return std::nullopt;
        return StringDescriptor(table.strings[index - 1]);
    default:
        // Device qualifier, BOS, debug...: a full-speed USB 2.0 device has none.
        return std::nullopt;
    }
}

std::optional<Bytes> UsbDevice::ClassRequest(const Setup &, const Bytes &) {
    return std::nullopt;
}

// Refused while the configuration is 0 or for an endpoint the model lacks. The model runs at once,
// so an URB it can answer completes before the next Service.
bool UsbDevice::Submit(Urb urb, Clock::time_point now) {
    if (configuration_ == 0 || !HasEndpoint(urb.ep, urb.in))
        return false;
    Pending(urb.ep, urb.in).push_back(std::move(urb));
    Run(now);
    return true;
}

bool UsbDevice::Cancel(std::uint32_t seqnum) {
    // Completed but not sent yet: still the host's to cancel.
    auto done = std::find_if(done_.begin(), done_.end(),
                             [&](const Completion &c) { return c.seqnum == seqnum; });
    if (done != done_.end()) {
        done_.erase(done);
        return true;
    }
    for (auto &queue : pending_) {
        auto it = std::find_if(queue.begin(), queue.end(),
                               [&](const Urb &u) { return u.seqnum == seqnum; });
        if (it != queue.end()) {
            queue.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<UsbDevice::Completion> UsbDevice::Service(Clock::time_point now) {
    Run(now);
    std::vector<Completion> done;
    done.swap(done_);
    return done;
}

std::optional<Clock::time_point> UsbDevice::NextDeadline(Clock::time_point) const {
    return std::nullopt;
}

// unplugTaken_ keeps UnplugRequested true after the reason is taken, so the device still takes
// nothing until Unplugged resets it.
std::optional<std::string> UsbDevice::TakeUnplugRequest() {
    std::optional<std::string> request;
    request.swap(unplugRequest_);
    if (request)
        unplugTaken_ = true;
    return request;
}

// With unplugAfter_ at 120 and 100 bytes through, 20 more may go; with 130 through, none.
std::uint64_t UsbDevice::BytesAllowed() const {
    if (UnplugRequested())
        return 0;
    if (!unplugAfter_)
        return UINT64_MAX;
    return *unplugAfter_ > bytesThrough_ ? *unplugAfter_ - bytesThrough_ : 0;
}

void UsbDevice::CountBytes(std::uint64_t count) {
    bytesThrough_ += count;
    if (unplugAfter_ && bytesThrough_ >= *unplugAfter_ && !UnplugRequested())
        RequestUnplug("after " + std::to_string(*unplugAfter_) + " bytes from the host");
}

void UsbDevice::RequestUnplug(std::string why) {
    if (!UnplugRequested())
        unplugRequest_ = std::move(why);
}

void UsbDevice::Unplugged() {
    // A scripted unplug happens once; the device plugged in again works.
    unplugAfter_.reset();
    unplugTaken_ = false;
    unplugRequest_.reset();
    for (auto &queue : pending_)
        queue.clear();
    done_.clear();
    // bytesThrough_ is kept across the cable, so BytesThrough counts bytes over every plug-in.
    configuration_ = 0;
    alternate_ = 0;
    OnUnplugged();
}

std::deque<Urb> &UsbDevice::Pending(std::uint32_t ep, bool in) {
    // ep & 15 drops the direction bit of the address, so 0x81 IN lands at 1 * 2 + 1 = 3; 16
    // numbers in 2 directions fill the 32 queues.
    return pending_[(ep & 15) * 2 + (in ? 1 : 0)];
}

const std::deque<Urb> &UsbDevice::Pending(std::uint32_t ep, bool in) const {
    return pending_[(ep & 15) * 2 + (in ? 1 : 0)];
}

void UsbDevice::CompleteIn(const Urb &urb, Bytes data, std::int32_t status) {
    // An IN completion never carries more than the room the URB gave.
    if (data.size() > urb.length)
        data.resize(urb.length);
    done_.push_back({urb.seqnum, status, true, std::move(data), 0});
}

void UsbDevice::CompleteOut(const Urb &urb, std::int32_t status) {
    // An OUT URB reports all its bytes taken on success and none on an error status.
    done_.push_back({urb.seqnum,
                     status,
                     false,
                     {},
                     status == 0 ? static_cast<std::uint32_t>(urb.data.size()) : 0});
}

} // namespace usbip
