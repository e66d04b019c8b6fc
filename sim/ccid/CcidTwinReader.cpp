/*
 * Simulates a one-slot serial CCID reader on top of a ReaderModel. Receive cuts complete frames
 * off the inbound buffer and echoes each one. It then passes the message to Answer, which
 * dispatches by message type to handlers that build replies whose card status comes from
 * IccStatus. Power, protocol and parameters persist between calls. PowerOn resets T=0 and the T=1
 * sequence state, and SetParameters may switch to T=1. Under T=1, XfrBlock data goes through
 * CardBlock's block handling before Firmware hands the assembled APDU to the model; under T=0 it
 * goes to Firmware directly.
 */
#include "sim/ccid/CcidTwinReader.h"

#include "sim/ccid/T1Block.h"
#include "sim/pcsc/IfdWire.h"

extern "C" {
#include <PCSC/ifdhandler.h>
}

#include <algorithm>

namespace ccidsim {

namespace {

// Historical bytes 80 4F 0C A0 00 00 03 06 03 00 03 00 00 00 00: a PC/SC
// storage card, ISO 14443 A part 3, MIFARE Ultralight. TCK = 3Bh excluded XOR.
Bytes MakeAtr() {
    // 18 bytes before the TCK, 19 with it.
    Bytes atr = {0x3B, 0x8F, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                 0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

// PC_to_RDR and RDR_to_PC message types.
enum : std::uint8_t {
    // Values below 80h are the driver's commands; values from 80h on are the reader's replies.
    kSetParameters = 0x61,
    kIccPowerOn = 0x62,
    kIccPowerOff = 0x63,
    kGetSlotStatus = 0x65,
    kEscape = 0x6B,
    kGetParameters = 0x6C,
    kResetParameters = 0x6D,
    kXfrBlock = 0x6F,
    kSetDataRate = 0x73,
    kDataBlock = 0x80,
    kSlotStatus = 0x81,
    kParameters = 0x82,
    kEscapeReply = 0x83,
    kDataRate = 0x84,
};

// Each bStatus is one of the first three values (card active, present and off, absent), ORed with
// 40h when the command failed.
constexpr std::uint8_t kIccActive = 0x00;
constexpr std::uint8_t kIccInactive = 0x01;
constexpr std::uint8_t kIccAbsent = 0x02;
constexpr std::uint8_t kCommandFailed = 0x40;
constexpr std::uint8_t kErrorNotSupported = 0x00;
constexpr std::uint8_t kErrorBadSlot = 0x05;
constexpr std::uint8_t kErrorIccMute = 0xFE;
constexpr std::uint8_t kProtocolT0 = 0x00;
constexpr std::uint8_t kProtocolT1 = 0x01;

// T=0: Fi/Di 11, direct convention, guard time 0, WI 10, no clock stop.
const Bytes kDefaultT0Parameters = {0x11, 0x00, 0x00, 0x0A, 0x00};
// T=1: Fi/Di 11, LRC, guard time 0, BWI 4 CWI 13, no clock stop, IFSC 32, NAD 0.
const Bytes kDefaultT1Parameters = {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00};

// The GemPC Twin commands libccid sends when it opens the line.
const Bytes kFirmwareQuery = {0x02};
const Bytes kCardMovementMode = {0x01, 0x01, 0x01};

// pcscd's APDU buffer; the firmware is offered the room a real reader has.
constexpr std::uint32_t kApduCapacity = 258;

} // namespace

// Built once at static initialisation. PowerOn returns it as the data of its DataBlock.
const Bytes kT1UltralightAtr = MakeAtr();

// The model is held by reference and must outlive the reader. The reader starts with the T=0
// defaults as its parameters.
CcidTwinReader::CcidTwinReader(pcscsim::ReaderModel &model)
    : model_(model), parameters_(kDefaultT0Parameters) {}

// Loops until the front of inbound holds an incomplete frame, so one call may answer several
// frames or none. A Skip produces no output, a BadLrc produces a NAK, and a Frame produces its own
// bytes followed by the built answer. In each case the scanned length is erased before the next
// scan, so inbound keeps only the unfinished tail.
Bytes CcidTwinReader::Receive(Bytes &inbound) {
    Bytes out;
    for (;;) {
        const FrameScan scan = ScanFrame(inbound);
        if (scan.kind == FrameScan::Kind::NeedMore)
            return out;
        const auto end = inbound.begin() + static_cast<std::ptrdiff_t>(scan.length);
        if (scan.kind == FrameScan::Kind::Frame) {
            out.insert(out.end(), inbound.begin(), end);
            const Bytes answer = BuildFrame(Answer(scan.message));
            out.insert(out.end(), answer.begin(), answer.end());
        } else if (scan.kind == FrameScan::Kind::BadLrc) {
            const Bytes nak = NakFrame();
            out.insert(out.end(), nak.begin(), nak.end());
        }
        // Erasing only after both branches have used `end` keeps the iterator valid while the echo
        // is copied out.
        inbound.erase(inbound.begin(), end);
    }
}

CcidMessage CcidTwinReader::Answer(const CcidMessage &command) {
    // Any slot but 0 fails with bError 5 before the type is looked at, even for an unknown type.
    if (command.slot != 0)
        return SlotStatus(command, kErrorBadSlot, true);
    switch (command.type) {
    case kGetSlotStatus:
        return SlotStatus(command);
    case kIccPowerOn:
        return PowerOn(command);
    case kIccPowerOff:
        return PowerOff(command);
    case kXfrBlock:
        return TransferBlock(command);
    case kSetParameters:
        return Parameters(command, true);
    case kGetParameters:
        return Parameters(command, false);
    case kResetParameters:
        // The T=0 defaults come back as an ordinary Parameters reply.
        protocol_ = kProtocolT0;
        parameters_ = kDefaultT0Parameters;
        return Parameters(command, false);
    case kEscape:
        return Escape(command);
    case kSetDataRate:
        // The requested rate data is echoed back unchanged; nothing is stored.
        return Reply(command, kDataRate, IccStatus(), 0, 0, command.data);
    default:
        // An unknown type gets a failed SlotStatus with bError 0.
        return SlotStatus(command, kErrorNotSupported, true);
    }
}

std::uint8_t CcidTwinReader::IccStatus() const {
    // Absence takes precedence over power: a card pulled while powered reports 2 even before
    // powered_ is cleared.
    if (!model_.Script().card.present)
        return kIccAbsent;
    return powered_ ? kIccActive : kIccInactive;
}

CcidMessage CcidTwinReader::SlotStatus(const CcidMessage &command, std::uint8_t error,
                                       bool failed) {
    // Card removal is noticed here. powered_ drops, so later transfers fail until a new PowerOn.
    if (!model_.Script().card.present)
        powered_ = false;
    const std::uint8_t status = IccStatus() | (failed ? kCommandFailed : 0);
    return Reply(command, kSlotStatus, status, failed ? error : 0, 0);
}

CcidMessage CcidTwinReader::PowerOn(const CcidMessage &command) {
    // The power-up goes to the model as an IFD call, so the model decides whether the card
    // answers. Any status but IFD_SUCCESS makes the reader answer mute.
    const pcscsim::ModelReply power = model_.Handle(ifdwire::OpPower, IFD_POWER_UP, {}, 0);
    if (power.status != IFD_SUCCESS) {
        powered_ = false;
        return Reply(command, kDataBlock, IccStatus() | kCommandFailed, kErrorIccMute, 0);
    }
    powered_ = true;
    protocol_ = kProtocolT0;
    parameters_ = kDefaultT0Parameters;
    // A new session restarts T=1 with N(S) 0 on both sides, IFSD 32 and empty buffers, so nothing
    // of an earlier chain carries over.
    cardNs_ = hostNs_ = false;
    ifsd_ = 32;
    apdu_.clear();
    reply_.clear();
    replySent_ = 0;
    lastBlock_.clear();
    return Reply(command, kDataBlock, kIccActive, 0, 0, kT1UltralightAtr);
}

CcidMessage CcidTwinReader::PowerOff(const CcidMessage &command) {
    // The power-down reaches the model only when the card was on, so a repeated PowerOff never
    // does.
    if (powered_)
        model_.Handle(ifdwire::OpPower, IFD_POWER_DOWN, {}, 0);
    powered_ = false;
    return SlotStatus(command);
}

CcidMessage CcidTwinReader::TransferBlock(const CcidMessage &command) {
    if (!model_.Script().card.present || !powered_) {
        powered_ = false;
        return Reply(command, kDataBlock, IccStatus() | kCommandFailed, kErrorIccMute, 0);
    }
    // Under T=0 the data is one command TPDU, answered with response data and the status word.
    // Under T=1 it is one T=1 block, answered with one block.
    const std::optional<Bytes> answer =
        protocol_ == kProtocolT1 ? CardBlock(command.data) : Firmware(command.data);
    if (!answer)
        return Reply(command, kDataBlock, kIccActive | kCommandFailed, kErrorIccMute, 0);
    return Reply(command, kDataBlock, kIccActive, 0, 0, *answer);
}

CcidMessage CcidTwinReader::Parameters(const CcidMessage &command, bool set) {
    if (set) {
        const std::uint8_t protocol = command.param[0];
        // T=1 expects 7 parameter bytes and T=0 expects 5. A protocol number of 2 or more fails
        // whatever the size.
        const std::size_t size =
            protocol == kProtocolT1 ? kDefaultT1Parameters.size() : kDefaultT0Parameters.size();
        // bError 7 (offset of bProtocolNum) or 10 (the structure) names the wrong byte.
        if (protocol > kProtocolT1 || command.data.size() != size)
            return Reply(command, kParameters, IccStatus() | kCommandFailed,
                         protocol > kProtocolT1 ? 7 : 10, protocol_, parameters_);
        // Only the protocol and the size are checked; the parameter bytes themselves are stored as
        // given.
        protocol_ = protocol;
        parameters_ = command.data;
    }
    // The protocol number goes back in the per-type byte, and the parameter structure as data.
    return Reply(command, kParameters, IccStatus(), 0, protocol_, parameters_);
}

CcidMessage CcidTwinReader::Escape(const CcidMessage &command) {
    if (command.data == kFirmwareQuery) {
        // The firmware query is answered with text built from the script's friendly name, with no
        // terminator.
        const std::string firmware = "CCID twin " + model_.Script().friendlyName;
        return Reply(command, kEscapeReply, IccStatus(), 0, 0,
                     Bytes(firmware.begin(), firmware.end()));
    }
    // Card movement mode is accepted with an empty reply.
    if (command.data == kCardMovementMode)
        return Reply(command, kEscapeReply, IccStatus(), 0, 0);
    // Every other escape goes to the model, with the reply capped at kMaxDataSize, the most one
    // frame may carry.
    const pcscsim::ModelReply reply = model_.CcidEscape(command.data, kMaxDataSize);
    if (reply.status != IFD_SUCCESS)
        return Reply(command, kEscapeReply, IccStatus() | kCommandFailed, kErrorNotSupported, 0);
    return Reply(command, kEscapeReply, IccStatus(), 0, 0, reply.out);
}

// The card's side of T=1: the host's I-blocks are gathered into one APDU, the
// firmware's answer goes back in I-blocks of at most IFSD bytes, R-blocks ask
// for the next block or a repeat, S-blocks are acknowledged.
std::optional<Bytes> CcidTwinReader::CardBlock(const Bytes &bytes) {
    const std::optional<T1Block> block = ParseT1Block(bytes);
    // The reply's NAD swaps the nibbles of the last NAD received, so 12h gives 21h. It is computed
    // before nad_ is updated, so an unparsable block is answered with the previous block's
    // address.
    const std::uint8_t nad = static_cast<std::uint8_t>((nad_ & 0x0F) << 4 | nad_ >> 4);
    if (!block)
        return BuildT1Block(nad, kPcbR | (hostNs_ ? kPcbNr : 0) | kREdcError, {});
    nad_ = block->nad;
    switch (block->kind) {
    case T1Block::Kind::S:
        // An IFS request sets the size of the card's I-blocks. A zero value or a wrong INF length
        // leaves the size unchanged, but the request is still acknowledged.
        if (block->SType() == kSIfs && block->inf.size() == 1 && block->inf[0] != 0)
            ifsd_ = block->inf[0];
        if (block->SType() == kSResynch) {
            cardNs_ = hostNs_ = false;
            apdu_.clear();
            reply_.clear();
        }
        // The response echoes the request's INF with the response bit added, so an IFS request C1h
        // is answered with E1h. It is kept as lastBlock_ so an R-block can ask for it again.
        lastBlock_ = BuildT1Block(0, block->pcb | kPcbSResponse, block->inf);
        return lastBlock_;
    case T1Block::Kind::R:
        // N(R) differing from the card's last N(S) asks for the next chunk.
        if (replySent_ < reply_.size() && block->Nr() == cardNs_)
            return SendCardChunk();
        // Any other R-block, including one naming the chunk just sent, gets the last block
        // repeated.
        return lastBlock_;
    case T1Block::Kind::I:
        break;
    }
    if (block->Ns() != hostNs_)
        return lastBlock_; // a repeat of a block already taken
    // The expected N(S) flips with each block taken: 0, 1, 0, and so on.
    hostNs_ = !hostNs_;
    apdu_.insert(apdu_.end(), block->inf.begin(), block->inf.end());
    if (block->More()) {
        // A chained block is acknowledged with an R-block carrying the next N(S) the card expects.
        lastBlock_ = BuildT1Block(0, kPcbR | (hostNs_ ? kPcbNr : 0), {});
        return lastBlock_;
    }
    // The last block of a chain completes the APDU. apdu_ is emptied whether or not the firmware
    // answers, so a failed command never prefixes the next one.
    const std::optional<Bytes> answer = Firmware(apdu_);
    apdu_.clear();
    if (!answer)
        return std::nullopt;
    reply_ = *answer;
    replySent_ = 0;
    // The answer starts from offset 0, and its first chunk goes back in this transfer's reply.
    return SendCardChunk();
}

// A firmware that does not answer leaves the card mute for the driver.
std::optional<Bytes> CcidTwinReader::Firmware(const Bytes &apdu) {
    // The APDU goes to the model as an IFD transmit, with room for kApduCapacity bytes of answer.
    const pcscsim::ModelReply answer = model_.Handle(ifdwire::OpTransmit, 0, apdu, kApduCapacity);
    if (answer.status != IFD_SUCCESS)
        return std::nullopt;
    return answer.out;
}

Bytes CcidTwinReader::SendCardChunk() {
    // For a 40-byte answer and IFSD 32, the first call sends 32 bytes with the M bit set and the
    // second sends 8 bytes without it. An empty answer gives one empty I-block.
    const std::size_t size = std::min(ifsd_, reply_.size() - replySent_);
    const Bytes chunk(reply_.begin() + static_cast<std::ptrdiff_t>(replySent_),
                      reply_.begin() + static_cast<std::ptrdiff_t>(replySent_ + size));
    replySent_ += size;
    const bool more = replySent_ < reply_.size();
    lastBlock_ = BuildT1Block(0, (cardNs_ ? kPcbNs : 0) | (more ? kPcbMore : 0), chunk);
    // cardNs_ now holds the N(S) of the card's next block, which is the N(R) of an R-block asking
    // for the next chunk.
    cardNs_ = !cardNs_;
    return lastBlock_;
}

} // namespace ccidsim
