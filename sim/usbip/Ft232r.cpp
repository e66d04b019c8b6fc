/*
 * Emulates an FT232R bridge over the SerialAdapter's line. Vendor control requests set the baud
 * rate from ftdi_sio's divisor, the frame format, the modem lines, purges and the latency timer.
 * Run passes bulk OUT data to the line. It answers bulk IN requests with 64-byte packets, each led
 * by two status bytes, either as soon as 62 data bytes are waiting or once the latency timer has
 * run out since the last reply. NextDeadline reports that timer's expiry so the caller wakes in
 * time to send status-only replies.
 */
#include "sim/usbip/Ft232r.h"

namespace usbip {

namespace {

enum : std::uint8_t {
    kReset = 0x00,
    kModemCtrl = 0x01,
    kSetFlowCtrl = 0x02,
    kSetBaudRate = 0x03,
    kSetData = 0x04,
    kGetModemStatus = 0x05,
    kSetEventChar = 0x06,
    kSetErrorChar = 0x07,
    kSetLatencyTimer = 0x09,
    kGetLatencyTimer = 0x0A,
    kReadEeprom = 0x90,
};

constexpr std::uint32_t kBulkIn = 1;
constexpr std::uint32_t kBulkOut = 2;
// A packet holds 64 bytes, and two of them are status, which leaves 62 data bytes per packet.
constexpr std::size_t kPacket = 64;
constexpr std::size_t kStatusSize = 2;
constexpr std::chrono::milliseconds kDefaultLatency{16};
constexpr double kBaseClock = 3000000.0;

// Modem status low nibble is always 0001; nothing drives CTS, DSR, RI or DCD.
constexpr std::uint8_t kModemStatus = 0x01;
constexpr std::uint8_t kTransmitterEmpty = 0x60;

DescriptorTable MakeTable(const std::string &serial) {
    Bytes body = InterfaceDescriptor(0, 2, 0xFF, 0xFF, 0xFF, 2);
    Append(body, EndpointDescriptor(0x80 | kBulkIn, kBulk, kPacket, 0));
    Append(body, EndpointDescriptor(kBulkOut, kBulk, kPacket, 0));
    return {DeviceDescriptor(0x0200, 0x00, 8, 0x0403, 0x6001, 0x0600, 1, 2, 3),
            // Bus-powered with remote wake-up, 90 mA, as the chip's EEPROM defaults.
            ConfigurationDescriptor(1, 0xA0, 45, body),
            {"FTDI", "FT232R USB UART", serial}};
}

} // namespace

Ft232r::Ft232r(std::shared_ptr<serialsim::Cable> cable, std::string serial)
    : SerialAdapter(std::move(cable)), table_(MakeTable(serial)), latency_(kDefaultLatency) {}

// Example: ftdi_sio's divisor for 9600 baud is 0x4138. That gives whole = 312 and code 1, which
// means 4 eighths, so 3000000 / 312.5 = 9600.
double Ft232r::RateOfDivisor(std::uint32_t divisor) {
    static constexpr unsigned kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const std::uint32_t whole = divisor & 0x3FFF;
    const unsigned eighths = kEighths[(divisor >> 14) & 7];
    if (whole == 0 && eighths == 0)
        return kBaseClock;
    if (whole == 1 && eighths == 0)
        return 2000000.0;
    // This catches whole 0 or 1 combined with nonzero eighths, which the checks above did not
    // accept.
    if (whole < 2)
        return 0; // the chip's divisors below 2 are only the two above
    return kBaseClock / (whole + eighths / 8.0);
}

bool Ft232r::HasEndpoint(std::uint32_t ep, bool in) const {
    return in ? ep == kBulkIn : ep == kBulkOut;
}

Bytes Ft232r::StatusBytes() const {
    return {kModemStatus, kTransmitterEmpty};
}

std::optional<Bytes> Ft232r::ClassRequest(const Setup &setup, const Bytes &) {
    if ((setup.requestType & kTypeMask) != kTypeVendor)
        return std::nullopt;
    Line line = CurrentLine();
    switch (setup.request) {
    case kReset:
        // wValue 0 purges both FIFOs, 1 the receive FIFO and 2 the transmit FIFO. Any other value
        // purges nothing but is still accepted.
        if (setup.value == 0 || setup.value == 1)
            PurgeReceive();
        if (setup.value == 0 || setup.value == 2)
            PurgeTransmit();
        return Bytes{};
    case kModemCtrl:
        // Each line changes only when its enable bit (0x100 for DTR, 0x200 for RTS) is set;
        // otherwise its current state is kept.
        SetModemLines(setup.value & 0x100 ? (setup.value & 1) != 0 : line.dtr,
                      setup.value & 0x200 ? (setup.value & 2) != 0 : line.rts);
        return Bytes{};
    case kSetFlowCtrl:
    case kSetEventChar:
    case kSetErrorChar:
        return Bytes{};
    case kSetBaudRate: {
        // Bit 0 of wIndex becomes bit 16 of the divisor, the top bit of the 3-bit eighths code.
        const double rate = RateOfDivisor(setup.value | std::uint32_t{setup.index & 1u} << 16);
        if (rate == 0)
            return std::nullopt;
        line.baudRate = rate;
        SetLine(line);
        return Bytes{};
    }
    case kSetData: {
        // Only 7 or 8 data bits are taken. The break bit (14) is not read.
        const unsigned bits = setup.value & 0xFF;
        if (bits < 7 || bits > 8 ||
            !SetFrameCodes((setup.value >> 8) & 7, (setup.value >> 11) & 7, &line))
            return std::nullopt;
        line.dataBits = bits;
        SetLine(line);
        return Bytes{};
    }
    case kGetModemStatus:
        return StatusBytes();
    case kSetLatencyTimer:
        // Zero or anything above 255 ms is refused and leaves the timer unchanged.
        if (setup.value < 1 || setup.value > 255)
            return std::nullopt;
        latency_ = std::chrono::milliseconds(setup.value);
        return Bytes{};
    case kGetLatencyTimer:
        // latency_ always stays between 1 and 255 ms, so the count fits in one byte.
        return Bytes{static_cast<std::uint8_t>(latency_.count())};
    case kReadEeprom:
        return Bytes{0, 0};
    default:
        return std::nullopt;
    }
}

std::optional<Clock::time_point> Ft232r::NextDeadline(Clock::time_point now) const {
    std::optional<Clock::time_point> next = SerialAdapter::NextDeadline(now);
    // The latency timer matters only while the host has an IN request queued. A timer that has
    // already expired gives a past deadline, which the caller turns into a zero wait.
    if (!Pending(kBulkIn, true).empty()) {
        const Clock::time_point timer = lastPacket_ + latency_;
        if (!next || timer < *next)
            next = timer;
    }
    return next;
}

void Ft232r::Run(Clock::time_point now) {
    RunLine(kBulkOut, now);
    auto &pending = Pending(kBulkIn, true);
    const auto &fifo = ReceiveFifo();
    while (!pending.empty()) {
        const bool full = fifo.size() >= kPacket - kStatusSize;
        // With fewer than 62 bytes waiting and the timer still running, the request stays queued.
        // The next Run call, at the deadline, sends it.
        if (!full && now < lastPacket_ + latency_)
            return;
        const Urb urb = pending.front();
        pending.pop_front();
        Bytes data;
        // Whole packets while the FIFO fills them; the short one ends the transfer.
        while (data.size() + kStatusSize <= urb.length) {
            // The last packet is trimmed to what the request has left; a 100-byte request gets at
            // most 64 and then 36.
            const std::size_t room = std::min<std::size_t>(kPacket, urb.length - data.size());
            const Bytes status = StatusBytes();
            const Bytes part = TakeReceived(room - kStatusSize);
            data.insert(data.end(), status.begin(), status.end());
            data.insert(data.end(), part.begin(), part.end());
            if (part.size() + kStatusSize < kPacket)
                break;
        }
        // Every reply, even a status-only one, restarts the latency timer from now.
        lastPacket_ = now;
        CompleteIn(urb, std::move(data));
    }
}

void Ft232r::OnUnplugged() {
    SerialAdapter::OnUnplugged();
    // The chip powers up again with its default 16 ms timer.
    latency_ = kDefaultLatency;
}

} // namespace usbip
