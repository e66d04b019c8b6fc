/*
 * Turns a ReaderModel into a USB CCID reader. The constructor picks the descriptors and name from
 * the script's family. Run first drains bulk OUT transfers into a byte buffer and cuts it into
 * CCID messages. Each message is answered by the twin reader, and the answers are queued and
 * handed out to bulk IN requests, split across as many transfers as the host's buffer sizes need.
 * Once configured, the reader sends one slot-change notification on the interrupt endpoint. A
 * scripted unplug can fire on a chosen APDU; unplugging rebuilds the twin but keeps the model and
 * its card memory.
 */
#include "sim/usbip/CcidUsbReader.h"

#include "common/HexText.h"

#include <algorithm>
#include <cstdio>

namespace usbip {

namespace {

// Bare endpoint numbers: the descriptors add 0x80 for the IN ones, and HasEndpoint compares these
// numbers without that bit.
constexpr std::uint32_t kBulkIn = 1;
constexpr std::uint32_t kBulkOut = 2;
constexpr std::uint32_t kSlotEp = 3;
constexpr std::uint8_t kAbort = 0x01;
// The notification is two bytes: this message type, then a slot byte with bit 0 for a card present
// and bit 1 for a change.
constexpr std::uint8_t kNotifySlotChange = 0x50;
constexpr std::uint8_t kSlotPresent = 0x01;
constexpr std::uint8_t kSlotChanged = 0x02;

// Fields are written in order, multi-byte ones little-endian, and they add up to exactly 54 bytes.
// Adding or removing a field must keep the leading length byte equal to that count.
Bytes CcidClassDescriptor() {
    Bytes d{54, 0x21};
    PutLittle16(d, 0x0110);
    d.push_back(0);    // bMaxSlotIndex
    d.push_back(0x07); // bVoltageSupport
    PutLittle32(d, 0x00000003);
    PutLittle32(d, 4000);
    PutLittle32(d, 4000);
    d.push_back(0);
    PutLittle32(d, 10752);
    PutLittle32(d, 10752);
    d.push_back(0);
    PutLittle32(d, 254);
    PutLittle32(d, 0);
    PutLittle32(d, 0);
    PutLittle32(d, 0x00010230);
    PutLittle32(d, 271);
    d.push_back(0x00);
    d.push_back(0x00);
    PutLittle16(d, 0);
    d.push_back(0);
    d.push_back(1);
    return d;
}

DescriptorTable MakeTable(std::uint16_t product, const std::string &maker, const std::string &model,
                          const std::string &serial) {
    // The class descriptor must follow the interface descriptor and come before its endpoints, the
    // order in which a host walks the configuration.
    Bytes body = InterfaceDescriptor(0, 3, 0x0B, 0x00, 0x00, 0);
    Append(body, CcidClassDescriptor());
    Append(body, EndpointDescriptor(kBulkOut, kBulk, 64, 0));
    Append(body, EndpointDescriptor(0x80 | kBulkIn, kBulk, 64, 0));
    Append(body, EndpointDescriptor(0x80 | kSlotEp, kInterrupt, 8, 16));
    return {DeviceDescriptor(0x0200, 0x00, 64, 0x1209, product, 0x0100, 1, 2, 3),
            ConfigurationDescriptor(1, 0x80, 100, body),
            {maker, model, serial}};
}

// An empty prefix matches any byte string, so an empty UnplugOnApdu prefix fires on the first
// APDU.
bool StartsWith(const pcscsim::Bytes &bytes, const pcscsim::Bytes &prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

} // namespace

std::uint16_t CcidUsbReader::ProductId(pcscsim::ReaderFamily family) {
    // Only NfcUsb gets 0x0001; every other family gets 0x0002.
    return family == pcscsim::ReaderFamily::NfcUsb ? 0x0001 : 0x0002;
}

CcidUsbReader::CcidUsbReader(pcscsim::ReaderScript script, std::string serial)
    : model_(std::move(script)) {
    // The twin is kept in an optional so that OnUnplugged can rebuild it in place on the same
    // model.
    twin_.emplace(model_);
    const bool nfc = model_.Script().family == pcscsim::ReaderFamily::NfcUsb;
    // Only an empty serial falls back to the family's default; any other value is used as given.
    if (serial.empty())
        serial = nfc ? "00000000" : "VX2026A1";
    const std::uint16_t product = ProductId(model_.Script().family);
    table_ = nfc ? MakeTable(product, "NFC", "NFC USB Reader", serial)
                 : MakeTable(product, "Varnex", "Varnex Series USB Reader", serial);
    // "1209:" plus four hex digits plus the terminator is 10 bytes, which fits; product 2 gives
    // "1209:0002".
    char id[16];
    std::snprintf(id, sizeof id, "1209:%04X", product);
    name_ = std::string(nfc ? "NFC USB Reader " : "Varnex Series USB Reader ") + id;
}

pcscsim::Bytes CcidUsbReader::Page(std::size_t page) const {
    std::lock_guard lock(Lock());
    const auto &memory = model_.Script().card.memory;
    // Page n covers bytes 4n to 4n+3, so page 3 is bytes 12 to 15. The caller keeps 4n+4 within
    // the card memory.
    return pcscsim::Bytes(memory.begin() + static_cast<std::ptrdiff_t>(page * 4),
                          memory.begin() + static_cast<std::ptrdiff_t>(page * 4 + 4));
}

bool CcidUsbReader::HasEndpoint(std::uint32_t ep, bool in) const {
    return in ? (ep == kBulkIn || ep == kSlotEp) : ep == kBulkOut;
}

std::optional<Bytes> CcidUsbReader::ClassRequest(const Setup &setup, const Bytes &) {
    // ABORT is the only class request a reader without clock or rate lists
    // takes; the bulk ABORT that follows it is answered as any message.
    if ((setup.requestType & kTypeMask) == kTypeClass && setup.request == kAbort)
        return Bytes{};
    return std::nullopt;
}

void CcidUsbReader::OnConfigured() {
    // A reader tells of the card it finds at power-up.
    notify_ = true;
}

// TakeMessages runs first so that answers to messages that arrived in this pass can go out in the
// same pass. Once an unplug is requested, no more IN transfers are completed.
void CcidUsbReader::Run(Clock::time_point) {
    TakeMessages();
    auto &in = Pending(kBulkIn, true);
    while (!in.empty() && !answers_.empty() && !UnplugRequested()) {
        // An answer longer than the host's buffer goes on in its next transfer.
        Bytes &answer = answers_.front();
        // For example, a 271-byte answer against 64-byte requests goes out as 64, 64, 64, 64 and
        // 15 bytes. The rest stays at the front of answers_ until the next request.
        const std::size_t take = std::min<std::size_t>(answer.size(), in.front().length);
        CompleteIn(in.front(),
                   Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(take)));
        in.pop_front();
        answer.erase(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(take));
        if (answer.empty())
            answers_.erase(answers_.begin());
    }
    auto &interrupt = Pending(kSlotEp, true);
    // This fires once per configuration and waits until the host has an interrupt IN request
    // queued. The slot byte comes from the card's present flag at that moment.
    if (notify_ && !interrupt.empty()) {
        notify_ = false;
        const bool present = model_.Script().card.present;
        CompleteIn(interrupt.front(),
                   {kNotifySlotChange,
                    static_cast<std::uint8_t>((present ? kSlotPresent : 0) | kSlotChanged)});
        interrupt.pop_front();
    }
}

void CcidUsbReader::TakeMessages() {
    auto &out = Pending(kBulkOut, false);
    // A message can span several OUT transfers, so inbound_ keeps any partial message until later
    // bytes complete it.
    while (!out.empty() && !UnplugRequested()) {
        Urb urb = std::move(out.front());
        out.pop_front();
        const std::uint64_t allowed = BytesAllowed();
        if (urb.data.size() > allowed) {
            // The cable goes in the middle of this transfer: the reader never
            // sees the whole message.
            CountBytes(allowed);
            // The transfer has already been popped and is never completed. Bytes from it do not
            // reach inbound_.
            return;
        }
        CountBytes(urb.data.size());
        inbound_.insert(inbound_.end(), urb.data.begin(), urb.data.end());
        CompleteOut(urb);
        ccidsim::CcidMessage message;
        std::size_t length = 0;
        while (ccidsim::ScanMessage(inbound_, &message, &length)) {
            inbound_.erase(inbound_.begin(),
                           inbound_.begin() + static_cast<std::ptrdiff_t>(length));
            // The call count before the answer limits the unplug check to the calls this one
            // message added.
            const std::size_t callsBefore = model_.ReceivedCalls().size();
            const ccidsim::CcidMessage answer = twin_->Answer(message);
            // On a scripted unplug the card has processed the command, but its answer is never
            // queued. Any bytes still in inbound_ are left unscanned.
            if (ApduTriggersUnplug(callsBefore))
                return;
            answers_.push_back(ccidsim::MessageBytes(answer));
        }
    }
}

bool CcidUsbReader::ApduTriggersUnplug(std::size_t callsBefore) {
    if (!unplugOnApdu_)
        return false;
    const auto &calls = model_.ReceivedCalls();
    // Only Transmit calls are matched, and only those from callsBefore onward, so an earlier
    // matching APDU cannot fire again.
    for (std::size_t i = callsBefore; i < calls.size(); ++i)
        if (calls[i].kind == pcscsim::Received::Kind::Transmit &&
            StartsWith(calls[i].bytes, *unplugOnApdu_)) {
            RequestUnplug("at the APDU " + text::HexText(calls[i].bytes, " ") +
                          ", after the card took it");
            return true;
        }
    return false;
}

void CcidUsbReader::OnUnplugged() {
    // The reader loses power: the card is off, T=1 starts over, the card's
    // memory keeps what was written.
    inbound_.clear();
    answers_.clear();
    notify_ = false;
    unplugOnApdu_.reset();
    // The twin is rebuilt from model_, which keeps the card's memory.
    twin_.emplace(model_);
}

} // namespace usbip
