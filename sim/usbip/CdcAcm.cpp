/*
 * Presents a serial line as a CDC-ACM device. Class requests read and write the SerialAdapter's
 * line settings and modem lines. Run moves bulk OUT data onto the line through RunLine and answers
 * each bulk IN request with whatever the receive FIFO holds. The first DTR raise after plug-in
 * queues one SERIAL_STATE notification, which Run sends once the host has an interrupt request
 * waiting. Unplugging clears that state so the next plug-in notifies again.
 */
#include "sim/usbip/CdcAcm.h"

#include <cmath>

namespace usbip {

namespace {

enum : std::uint8_t {
    kSetLineCoding = 0x20,
    kGetLineCoding = 0x21,
    kSetControlLineState = 0x22,
    kSendBreak = 0x23,
    kSerialState = 0x20, // notification
};

constexpr std::uint32_t kNotify = 3;
constexpr std::uint32_t kBulkIn = 1;
constexpr std::uint32_t kBulkOut = 2;
constexpr std::uint16_t kPacket = 64;
constexpr std::uint8_t kDcd = 0x01;
constexpr std::uint8_t kDsr = 0x02;

DescriptorTable MakeTable(const std::string &serial) {
    Bytes body = InterfaceDescriptor(0, 1, 0x02, 0x02, 0x01, 0);
    Append(body, {5, 0x24, 0x00, 0x10, 0x01}); // header, CDC 1.10
    Append(body, {5, 0x24, 0x01, 0x00, 0x01}); // call management: none, data interface 1
    Append(body, {4, 0x24, 0x02, 0x02});       // ACM: line coding and serial state
    Append(body, {5, 0x24, 0x06, 0x00, 0x01}); // union: 0 controls 1
    Append(body, EndpointDescriptor(0x80 | kNotify, kInterrupt, 16, 16));
    Append(body, InterfaceDescriptor(1, 2, 0x0A, 0x00, 0x00, 0));
    Append(body, EndpointDescriptor(0x80 | kBulkIn, kBulk, kPacket, 0));
    Append(body, EndpointDescriptor(kBulkOut, kBulk, kPacket, 0));
    return {DeviceDescriptor(0x0200, 0x02, 64, 0x1209, 0x0003, 0x0100, 1, 2, 3),
            ConfigurationDescriptor(2, 0x80, 50, body),
            {"Reader Kit", "Reader Kit CDC-ACM serial bridge", serial}};
}

} // namespace

CdcAcm::CdcAcm(std::shared_ptr<serialsim::Cable> cable, std::string serial)
    : SerialAdapter(std::move(cable)), table_(MakeTable(serial)) {}

bool CdcAcm::HasEndpoint(std::uint32_t ep, bool in) const {
    return in ? (ep == kBulkIn || ep == kNotify) : ep == kBulkOut;
}

// The result is the 7-byte structure that SET_LINE_CODING takes. Any stop-bit count other than 2
// reads back as code 0, and the rate is rounded, so 9600.0 becomes 80 25 00 00.
Bytes CdcAcm::LineCoding() const {
    const Line line = CurrentLine();
    Bytes coding;
    PutLittle32(coding, static_cast<std::uint32_t>(std::lround(line.baudRate)));
    coding.push_back(line.stopBits == 2 ? 2 : 0);
    coding.push_back(ParityCode(line.parity));
    coding.push_back(static_cast<std::uint8_t>(line.dataBits));
    return coding;
}

std::optional<Bytes> CdcAcm::ClassRequest(const Setup &setup, const Bytes &out) {
    if ((setup.requestType & kTypeMask) != kTypeClass)
        return std::nullopt;
    Line line = CurrentLine();
    switch (setup.request) {
    case kSetLineCoding: {
        if (out.size() != 7)
            return std::nullopt;
        // The top byte is cast before the shift so that bit 31 is not shifted into a signed int;
        // bytes 80 25 00 00 give 9600.
        const std::uint32_t rate =
            out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24;
        // The checks and SetFrameCodes work on a local copy, so nothing reaches SetLine unless the
        // rate, data bits, stop code and parity code all pass. A rejected request leaves the line
        // unchanged.
        if (rate == 0 || out[6] < 5 || out[6] > 8 || !SetFrameCodes(out[5], out[4], &line))
            return std::nullopt;
        line.baudRate = rate;
        line.dataBits = out[6];
        SetLine(line);
        return Bytes{};
    }
    case kGetLineCoding:
        return LineCoding();
    case kSetControlLineState:
        // Bit 0 carries DTR and bit 1 carries RTS; any nonzero mask counts as raised.
        SetModemLines(setup.value & 1, setup.value & 2);
        // stateNotified_ limits the notification to the first DTR raise since plug-in; later
        // raises and drops send nothing.
        if ((setup.value & 1) && !stateNotified_)
            notifyState_ = true;
        return Bytes{};
    case kSendBreak:
        return Bytes{};
    default:
        return std::nullopt;
    }
}

void CdcAcm::Run(Clock::time_point now) {
    RunLine(kBulkOut, now);
    auto &in = Pending(kBulkIn, true);
    // An IN request is completed only when received bytes exist, so with an empty FIFO it stays
    // queued. TakeReceived caps each reply at the request's length.
    while (!in.empty() && !ReceiveFifo().empty()) {
        const Urb urb = in.front();
        in.pop_front();
        CompleteIn(urb, TakeReceived(urb.length));
    }
    auto &notify = Pending(kNotify, true);
    if (notifyState_ && !notify.empty()) {
        notifyState_ = false;
        stateNotified_ = true;
        // bmRequestType A1, SERIAL_STATE, wValue 0, wIndex 0 (interface), wLength 2, state.
        CompleteIn(notify.front(), {0xA1, kSerialState, 0, 0, 0, 0, 2, 0, kDcd | kDsr, 0});
        notify.pop_front();
    }
}

// Clearing both flags lets the next plug-in send SERIAL_STATE again on its first DTR raise.
void CdcAcm::OnUnplugged() {
    SerialAdapter::OnUnplugged();
    notifyState_ = false;
    stateNotified_ = false;
}

} // namespace usbip
