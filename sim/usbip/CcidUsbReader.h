#pragma once

#include "sim/ccid/CcidTwinReader.h"
#include "sim/pcsc/ReaderModel.h"
#include "sim/usbip/UsbDevice.h"

#include <optional>
#include <string>

namespace usbip {

// A CCID smart-card reader on USB (class 0B): bulk OUT 02h takes PC_to_RDR
// messages, bulk IN 81h gives their RDR_to_PC answers, interrupt IN 83h
// tells of the card (NotifySlotChange). The reader firmware and its card are
// the ReaderModel's, the CCID message handling is sim/ccid's TPDU reader:
// libccid's USB driver runs T=1 to the card itself, as it does over the
// serial line.
//
// The CCID class descriptor, as a one-slot TPDU-level contactless reader of
// this kind has it:
//
//   bcdCCID 1.10, bMaxSlotIndex 0, bVoltageSupport 07 (5 V, 3 V, 1.8 V)
//   dwProtocols 3 (T=0, T=1), dwDefaultClock = dwMaximumClock 4000 kHz,
//   dwDataRate 10752 bps = dwMaxDataRate, no clock or rate lists
//   dwMaxIFSD 254, no synchronous protocols, no mechanics
//   dwFeatures 00010230: TPDU level exchange (00010000), automatic clock
//     frequency (10h) and baud rate (20h) from the parameters, NAD other
//     than 0 accepted (200h); no automatic parameter negotiation or PPS, so
//     the driver sends SetParameters when a protocol is chosen
//   dwMaxCCIDMessageLength 271 (a short APDU's worth, 261, plus the header)
//   bClassGetResponse/bClassEnvelope 00, no LCD, no PIN pad, 1 busy slot
//
// Identities (test VID 1209, which a bench's overlay Info.plist names):
//
//   kind       VID:PID    iManufacturer iProduct                   iSerialNumber
//   NFC        1209:0001  "NFC"         "NFC USB Reader"           "00000000"
//   Varnex     1209:0002  "Varnex"      "Varnex Series USB Reader" "VX2026A1"
//
// libccid names a reader by the Info.plist friendly name and the serial
// number: "NFC USB Reader (00000000) 00 00" carries the eight-zero mark.
class CcidUsbReader : public UsbDevice {
  public:
    // The family of `script` picks the identity; `serial` overrides its
    // serial number when not empty.
    explicit CcidUsbReader(pcscsim::ReaderScript script, std::string serial = {});

    const DescriptorTable &Table() const override { return table_; }
    std::string Name() const override { return name_; }

    // With Lock() held.
    pcscsim::ReaderModel &Model() { return model_; }
    // The card's page, under the lock.
    pcscsim::Bytes Page(std::size_t page) const;

    // Scripted unplug when an APDU starting with `prefix` reaches the card:
    // the card has done it, its answer never leaves the reader.
    void UnplugOnApdu(pcscsim::Bytes prefix) { unplugOnApdu_ = std::move(prefix); }

    static std::uint16_t ProductId(pcscsim::ReaderFamily family);

  protected:
    bool HasEndpoint(std::uint32_t ep, bool in) const override;
    std::optional<Bytes> ClassRequest(const Setup &setup, const Bytes &out) override;
    void OnConfigured() override;
    void Run(Clock::time_point now) override;
    void OnUnplugged() override;

  private:
    void TakeMessages();
    bool ApduTriggersUnplug(std::size_t callsBefore);

    pcscsim::ReaderModel model_;
    std::optional<ccidsim::CcidTwinReader> twin_;
    DescriptorTable table_;
    std::string name_;
    Bytes inbound_;
    std::vector<Bytes> answers_;
    bool notify_ = false;
    std::optional<pcscsim::Bytes> unplugOnApdu_;
};

} // namespace usbip
