/*
 * Models the UART half of a USB-serial chip. Host bytes from bulk OUT URBs sit in a 128-byte
 * transmit FIFO and leave for the reader one character time apart, while bytes the reader sends
 * are read off the cable's chip socket, wait on a simulated wire and enter a 256-byte receive FIFO
 * at the same pace. RunLine is the chip model's turn, and NextDeadline tells the link when the
 * next byte falls due.
 */
#include "sim/usbip/SerialAdapter.h"

#include "sim/serial/SimulatedReader.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <sys/socket.h>

namespace usbip {

namespace {

// The FIFOs of an FT232R; a CDC-ACM bridge is given the same.
constexpr std::size_t kTransmitFifo = 128;
constexpr std::size_t kReceiveFifo = 256;
// The index of each letter is its frame code: SetFrameCodes reads it forward and ParityCode
// backward, so the order must not change.
constexpr char kParities[] = {'N', 'O', 'E', 'M', 'S'};

} // namespace

SerialAdapter::SerialAdapter(std::shared_ptr<serialsim::Cable> cable) : cable_(std::move(cable)) {
    // Pushes the reset line (9600, 8 data bits, no parity, 1 stop bit) to the cable before the
    // host sets any.
    SetLine(line_);
}

int SerialAdapter::EventFd() const {
    // Bytes from the reader wait in the socket while the receive side is
    // full, as a UART's sender waits for its handshake.
    return readerGone_ || rxWire_.size() >= kReceiveFifo ? -1 : cable_->ChipFd();
}

// The earlier of the next transmit byte and the next receive byte. A transmit byte counts only
// while the scripted-unplug budget allows one, and a receive byte only while the FIFO has room, so
// a blocked direction sets no timer.
std::optional<Clock::time_point> SerialAdapter::NextDeadline(Clock::time_point) const {
    std::optional<Clock::time_point> next;
    const Clock::duration character = CharacterTime();
    if (!txFifo_.empty() && BytesAllowed() > 0)
        next = txFreeAt_ + character;
    if (!rxWire_.empty() && rxFifo_.size() < kReceiveFifo &&
        (!next || rxFreeAt_ + character < *next))
        next = rxFreeAt_ + character;
    return next;
}

void SerialAdapter::SetLine(const Line &line) {
    line_ = line;
    const unsigned heard = serialsim::RateHeardAs(line.baudRate);
    cable_->SetLine(heard, line.dataBits, line.parity != 'N', line.stopBits == 2);
}

void SerialAdapter::SetModemLines(bool dtr, bool rts) {
    line_.dtr = dtr;
    line_.rts = rts;
}

// Start bit, data bits, parity bit if any, and stop bits, over the rate: 8N1 at 9600 is 10 bits,
// about 1.04 ms. The max with 1 keeps a zero rate from dividing by zero.
Clock::duration SerialAdapter::CharacterTime() const {
    const double bits = 1 + line_.dataBits + (line_.parity != 'N' ? 1 : 0) + line_.stopBits;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(bits / std::max(line_.baudRate, 1.0)));
}

// A URB too long for the room left stays at the front with taken marking how far it got, and the
// loop returns so no later URB jumps ahead: 200 bytes into an empty FIFO puts 128 in and waits.
void SerialAdapter::TakeOut(std::uint32_t ep, Clock::time_point now) {
    auto &queue = Pending(ep, false);
    while (!queue.empty() && txFifo_.size() < kTransmitFifo) {
        Urb &urb = queue.front();
        const std::size_t room = kTransmitFifo - txFifo_.size();
        const std::size_t take = std::min(room, urb.data.size() - urb.taken);
        if (txFifo_.empty())
            txFreeAt_ = std::max(txFreeAt_, now);
        txFifo_.insert(txFifo_.end(), urb.data.begin() + static_cast<std::ptrdiff_t>(urb.taken),
                       urb.data.begin() + static_cast<std::ptrdiff_t>(urb.taken + take));
        urb.taken += take;
        if (urb.taken < urb.data.size())
            return;
        CompleteOut(urb);
        queue.pop_front();
    }
}

void SerialAdapter::RunLine(std::uint32_t ep, Clock::time_point now) {
    TakeOut(ep, now);
    RunWire(now);
    // The wire made room in the FIFO.
    TakeOut(ep, now);
}

void SerialAdapter::PurgeReceive() {
    rxFifo_.clear();
}

void SerialAdapter::PurgeTransmit() {
    txFifo_.clear();
}

Bytes SerialAdapter::TakeReceived(std::size_t max) {
    const auto end = rxFifo_.begin() + static_cast<std::ptrdiff_t>(std::min(max, rxFifo_.size()));
    Bytes data(rxFifo_.begin(), end);
    rxFifo_.erase(rxFifo_.begin(), end);
    return data;
}

bool SerialAdapter::SetFrameCodes(unsigned parity, unsigned stop, Line *line) {
    if (parity >= sizeof kParities || stop > 2)
        return false;
    line->parity = kParities[parity];
    line->stopBits = stop == 0 ? 1 : 2;
    return true;
}

std::uint8_t SerialAdapter::ParityCode(char parity) {
    const char *code = std::find(std::begin(kParities), std::end(kParities), parity);
    return code == std::end(kParities) ? 0 : static_cast<std::uint8_t>(code - kParities);
}

void SerialAdapter::RunWire(Clock::time_point now) {
    const Clock::duration character = CharacterTime();
    // A byte reaches the other end one character time after the wire is
    // free for it.
    std::string due;
    // txFreeAt_ advances one character per byte rather than jumping to now, so a late call sends
    // every byte already due and no more. BytesAllowed stops at the byte where a scripted unplug
    // falls.
    while (!txFifo_.empty() && txFreeAt_ + character <= now && due.size() < BytesAllowed()) {
        due.push_back(static_cast<char>(txFifo_.front()));
        txFifo_.pop_front();
        txFreeAt_ += character;
    }
    if (!due.empty()) {
        toReader_ += due;
        // A reader that went away takes nothing; the chip sends regardless.
        [[maybe_unused]] ssize_t n =
            ::send(cable_->ChipFd(), due.data(), due.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        CountBytes(due.size());
    }
    ReadFromReader(now);
    while (!rxWire_.empty() && rxFreeAt_ + character <= now && rxFifo_.size() < kReceiveFifo) {
        rxFifo_.push_back(static_cast<std::uint8_t>(rxWire_.front()));
        rxWire_.erase(0, 1);
        rxFreeAt_ += character;
    }
}

void SerialAdapter::ReadFromReader(Clock::time_point now) {
    while (!readerGone_ && rxWire_.size() < kReceiveFifo) {
        char buffer[256];
        const ssize_t n = ::recv(cable_->ChipFd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            if (rxWire_.empty())
                rxFreeAt_ = std::max(rxFreeAt_, now);
            rxWire_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // End of file or any error other than EAGAIN and EINTR marks the reader gone, and reading
        // stops for good.
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            readerGone_ = true;
        return;
    }
}

void SerialAdapter::OnUnplugged() {
    // Power goes with the cable: the chip's FIFOs empty, its line settings
    // return to the reset values; the reader behind it stays as it was.
    txFifo_.clear();
    rxFifo_.clear();
    rxWire_.clear();
    SetLine(Line{});
}

} // namespace usbip
