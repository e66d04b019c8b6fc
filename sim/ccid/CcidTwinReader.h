#pragma once

#include "sim/ccid/CcidSerialFrame.h"
#include "sim/pcsc/ReaderModel.h"

#include <optional>

namespace ccidsim {

// The card's ATR as this reader presents it: T=1 alone (TD1 = 01, so a TCK
// follows) and the PC/SC storage-card historical bytes of a MIFARE Ultralight.
// libccid then runs T=1 itself, with LRC and the default IFSC of 32.
extern const Bytes kT1UltralightAtr;

// A TPDU-level CCID reader of the GemPC Twin kind, one slot, behind libccid's
// serial driver; the reader firmware and the card behind it are the
// ReaderModel's (escape replies, pseudo-APDUs, GET DATA, page read and
// update, scripted faults). Pure state: bytes in, bytes out.
//
// The reader does not configure itself from the ATR: after power-on it runs
// T=0 (a transfer is a whole command TPDU, answered with data and status
// word) until the driver sets T=1 parameters, which it does when pcscd
// selects a protocol; a direct connection never does.
class CcidTwinReader {
  public:
    explicit CcidTwinReader(pcscsim::ReaderModel &model);

    // Takes the complete frames at the front of `inbound` and returns what the
    // reader sends back for them: each frame's echo and its answer.
    Bytes Receive(Bytes &inbound);
    CcidMessage Answer(const CcidMessage &command);

  private:
    std::uint8_t IccStatus() const;
    CcidMessage SlotStatus(const CcidMessage &command, std::uint8_t error = 0, bool failed = false);
    CcidMessage PowerOn(const CcidMessage &command);
    CcidMessage PowerOff(const CcidMessage &command);
    CcidMessage TransferBlock(const CcidMessage &command);
    CcidMessage Parameters(const CcidMessage &command, bool set);
    CcidMessage Escape(const CcidMessage &command);
    std::optional<Bytes> CardBlock(const Bytes &block);
    Bytes SendCardChunk();

    std::optional<Bytes> Firmware(const Bytes &apdu);

    pcscsim::ReaderModel &model_;
    bool powered_ = false;
    std::uint8_t protocol_ = 0;
    Bytes parameters_;
    // T=1 on the card's side.
    bool cardNs_ = false;
    bool hostNs_ = false;
    std::uint8_t nad_ = 0;
    std::size_t ifsd_ = 32;
    Bytes apdu_;
    Bytes reply_;
    std::size_t replySent_ = 0;
    Bytes lastBlock_;
};

} // namespace ccidsim
