#pragma once

#include "sim/pcsc/PcscSimulator.h"

#include <cstdint>
#include <vector>

namespace pcscsim {

// Control codes as pcsc-lite's SCARD_CTL_CODE gives them; the NFC USB reader
// opens an escape session, passes one ASCII command through, and closes it.
inline constexpr std::uint32_t kCtlEscapeCommand = 0x42000000u + 2050;
inline constexpr std::uint32_t kCtlEscapeOpen = 0x42000000u + 2051;
inline constexpr std::uint32_t kCtlEscapeClose = 0x42000000u + 2052;
// How a command that reached the reader as a CCID escape (PC_to_RDR_Escape,
// behind libccid) is recorded: the code libccid takes for it.
inline constexpr std::uint32_t kCtlCcidEscape = 0x42000000u + 1;

// The ATR a PC/SC contactless reader gives a MIFARE Ultralight (storage card,
// standard 03 "ISO 14443 A part 3", card name 00 03).
extern const Bytes kUltralightAtr;

// IFD handler status plus the bytes that go back to pcscd.
struct ModelReply {
    std::uint32_t status;
    Bytes out;
};

// One simulated reader with its card, as pure state: every IFD handler call
// arrives as (op, arg, input, capacity) and leaves a reply. No I/O here.
class ReaderModel {
  public:
    explicit ReaderModel(ReaderScript script);

    ModelReply Handle(std::uint32_t op, std::uint32_t arg, const Bytes &in, std::uint32_t capacity);
    // A vendor command that arrives as a CCID escape: the firmware's escape
    // channel without the session the vendor control codes open around it.
    ModelReply CcidEscape(const Bytes &in, std::uint32_t capacity);

    ReaderScript &Script() { return script_; }
    const ReaderScript &Script() const { return script_; }
    const std::vector<Received> &ReceivedCalls() const { return received_; }
    void ClearReceived() { received_.clear(); }
    void AddFault(Fault fault);
    void ClearFaults();
    void SetCardPresent(bool present);

  private:
    ModelReply Power(std::uint32_t action);
    ModelReply Transmit(const Bytes &apdu, std::uint32_t capacity);
    ModelReply Control(std::uint32_t code, const Bytes &in, std::uint32_t capacity);
    bool AnswerEscapeCommand(const Bytes &in, Bytes *out) const;
    Bytes AnswerApdu(const Bytes &apdu);
    Bytes AnswerPseudoApdu(const Bytes &apdu) const;
    bool AnswerEscape(std::uint32_t code, const Bytes &in, Bytes *out);
    const Fault *MatchFault(std::uint32_t controlCode, const Bytes &in);

    ReaderScript script_;
    std::vector<unsigned> faultMatches_;
    std::vector<Received> received_;
    bool powered_ = false;
    bool escapeOpen_ = false;
};

// The NFC reader's ASCII reply: "FF0000" + two hex digits of the payload
// length + payload + two trailing bytes (CR LF on this reader).
Bytes EscapeReply(const std::string &payload);

} // namespace pcscsim
