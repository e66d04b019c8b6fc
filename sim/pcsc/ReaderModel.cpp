/*
 * Answers each IFD handler call for one simulated reader and its card without doing any I/O.
 * Handle dispatches by op, Power and Transmit track and use the card's power state, and Control
 * serves the vendor escape channel. Every Power, Transmit and Control call is appended to
 * received_ before it is answered, so a test can inspect what pcscd sent. Scripted faults are
 * checked before the normal answer and can replace it with a failure, a fixed reply or a shortened
 * one. APDUs follow a class FF reader's commands over the card's page memory, and pseudo-APDUs and
 * escape commands are answered only for the reader family they belong to.
 */
#include "sim/pcsc/ReaderModel.h"

#include "common/HexText.h"

#include "sim/pcsc/IfdWire.h"

extern "C" {
#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>
}

#include <algorithm>
#include <cstdio>
#include <utility>

namespace pcscsim {

// Returned by Power on power-up or reset, and by the ATR capability queries while the card is
// powered.
const Bytes kUltralightAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                              0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x68};

namespace {

// Card commands of a PC/SC contactless reader (class FF).
constexpr std::uint8_t kClassReader = 0xFF;
// INS 00 carries the reader's own pseudo-APDUs, which AnswerPseudoApdu handles instead of the
// card.
constexpr std::uint8_t kInsPseudo = 0x00;
constexpr std::uint8_t kInsGetData = 0xCA;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;

// The Varnex Series USB reader's two identity queries.
const Bytes kPsnQuery = {0xFF, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00};
// Both queries are matched whole, so a query of any other length or content gets 6A81.
const Bytes kVersionQuery = {0xFF, 0x00, 0x00, 0x00, 0x03, 0x01, 0x08, 0x00};

// The NFC USB reader's identity commands, each followed by the byte 01.
const Bytes kEscapePsn = {'0', 'a', 's', 'n', 0x01};
const Bytes kEscapeVersion = {'0', 'a', 'v', 0x01};

// A MIFARE Ultralight READ returns four pages; the first four pages hold the
// serial number, lock bytes and OTP area and are not written by UPDATE here.
constexpr std::size_t kPagesPerRead = 4;
// UPDATE to a page below this index gets 6986.
constexpr std::size_t kFirstUserPage = 4;

Bytes Sw(std::uint8_t sw1, std::uint8_t sw2) {
    return {sw1, sw2};
}
// WithOk appends kOk after data; the others go back alone as two-byte replies.
const Bytes kOk = Sw(0x90, 0x00);
const Bytes kWrongLength = Sw(0x67, 0x00);
const Bytes kNotAllowed = Sw(0x69, 0x86);
const Bytes kNotSupported = Sw(0x6A, 0x81);
const Bytes kOutOfRange = Sw(0x6A, 0x82);
const Bytes kBadP1P2 = Sw(0x6B, 0x00);
const Bytes kBadIns = Sw(0x6D, 0x00);
const Bytes kBadClass = Sw(0x6E, 0x00);

// Takes the data by value, so appending the status word leaves the caller's bytes alone: a 7-byte
// UID becomes 9 bytes ending 90 00.
Bytes WithOk(Bytes data) {
    data.insert(data.end(), kOk.begin(), kOk.end());
    return data;
}

// An empty prefix matches every input, so a fault with no prefix applies to every call with its
// code.
bool StartsWith(const Bytes &bytes, const Bytes &prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

} // namespace

// Example: payload "1234" gives "FF000004", then "1234", then CR LF, which is 16 ASCII bytes.
Bytes EscapeReply(const std::string &payload) {
    const std::string text =
        "FF0000" + text::HexText(static_cast<std::uint8_t>(payload.size())) + payload + "\r\n";
    return Bytes(text.begin(), text.end());
}

// faultMatches_ runs parallel to script_.faults, with one counter per fault starting at zero.
// AddFault and ClearFaults keep the two the same length, which MatchFault relies on when it
// indexes both with the same i.
ReaderModel::ReaderModel(ReaderScript script)
    : script_(std::move(script)), faultMatches_(script_.faults.size(), 0) {}

void ReaderModel::AddFault(Fault fault) {
    script_.faults.push_back(std::move(fault));
    faultMatches_.push_back(0);
}

void ReaderModel::ClearFaults() {
    script_.faults.clear();
    faultMatches_.clear();
}

// Removing the card drops power, so until the next power-up the ATR query returns no bytes and
// SetProtocol fails. Inserting a card does not power it.
void ReaderModel::SetCardPresent(bool present) {
    script_.card.present = present;
    if (!present)
        powered_ = false;
}

ModelReply ReaderModel::Handle(std::uint32_t op, std::uint32_t arg, const Bytes &in,
                               std::uint32_t capacity) {
    switch (op) {
    // Open always succeeds, so creating a channel depends only on the driver reaching the
    // simulator.
    case ifdwire::OpOpen:
        return {IFD_SUCCESS, {}};
    // Close drops power and any open escape session, so a reopened channel starts unpowered and
    // without a session.
    case ifdwire::OpClose:
        powered_ = false;
        escapeOpen_ = false;
        return {IFD_SUCCESS, {}};
    case ifdwire::OpPresence:
        return {static_cast<std::uint32_t>(script_.card.present ? IFD_ICC_PRESENT
                                                                : IFD_ICC_NOT_PRESENT),
                {}};
    case ifdwire::OpGetCapability:
        // The ATR is empty while the card is unpowered. A buffer smaller than the 20-byte ATR gets
        // IFD_ERROR_INSUFFICIENT_BUFFER rather than a cut ATR.
        if (arg == TAG_IFD_ATR || arg == SCARD_ATTR_ATR_STRING) {
            Bytes atr = powered_ ? kUltralightAtr : Bytes{};
            if (atr.size() > capacity)
                return {IFD_ERROR_INSUFFICIENT_BUFFER, {}};
            return {IFD_SUCCESS, std::move(atr)};
        }
        return {IFD_ERROR_TAG, {}};
    // No capability can be set.
    case ifdwire::OpSetCapability:
        return {IFD_ERROR_TAG, {}};
    // Only T0 and T1 are accepted, and only once the card is powered.
    case ifdwire::OpSetProtocol:
        if (!powered_)
            return {IFD_COMMUNICATION_ERROR, {}};
        return {static_cast<std::uint32_t>(arg == SCARD_PROTOCOL_T0 || arg == SCARD_PROTOCOL_T1
                                               ? IFD_SUCCESS
                                               : IFD_PROTOCOL_NOT_SUPPORTED),
                {}};
    case ifdwire::OpPower:
        return Power(arg);
    case ifdwire::OpTransmit:
        return Transmit(in, capacity);
    case ifdwire::OpControl:
        // libccid's escape code means nothing to our own driver: the
        // firmware's escape channel is reached through it by the vendor codes.
        if (arg == kCtlCcidEscape) {
            received_.push_back({Received::Kind::Control, arg, in, capacity});
            return {IFD_ERROR_NOT_SUPPORTED, {}};
        }
        return Control(arg, in, capacity);
    default:
        return {IFD_NOT_SUPPORTED, {}};
    }
}

// Reset is recorded as its own kind but powers the card like a power-up. Any action other than
// these three returns IFD_NOT_SUPPORTED before it is recorded.
ModelReply ReaderModel::Power(std::uint32_t action) {
    Received call{Received::Kind::PowerUp, 0, {}, 0};
    if (action == IFD_POWER_DOWN)
        call.kind = Received::Kind::PowerDown;
    else if (action == IFD_RESET)
        call.kind = Received::Kind::Reset;
    else if (action != IFD_POWER_UP)
        return {IFD_NOT_SUPPORTED, {}};
    received_.push_back(call);

    // Power-down succeeds even when no card is present.
    if (action == IFD_POWER_DOWN) {
        powered_ = false;
        return {IFD_SUCCESS, {}};
    }
    // The call stays recorded; a power-up or reset without a card fails and does not set powered_.
    if (!script_.card.present)
        return {IFD_ERROR_POWER_ACTION, {}};
    powered_ = true;
    return {IFD_SUCCESS, kUltralightAtr};
}

// Every fault whose code and prefix match has its counter raised, even one that does not fire, and
// the first fault that fires ends the scan, so later faults are not counted for this call. A fault
// fires from its (skip+1)th match for `times` matches, or forever when times is 0. With skip 1 and
// times 2, match 0 passes, matches 1 and 2 fire, and match 3 onward passes.
const Fault *ReaderModel::MatchFault(std::uint32_t controlCode, const Bytes &in) {
    for (std::size_t i = 0; i < script_.faults.size(); ++i) {
        const Fault &fault = script_.faults[i];
        if (fault.controlCode != controlCode || !StartsWith(in, fault.prefix))
            continue;
        const unsigned match = faultMatches_[i]++;
        // match >= skip is tested first, so match - skip cannot wrap around.
        if (match >= fault.skip && (fault.times == 0 || match - fault.skip < fault.times))
            return &fault;
    }
    return nullptr;
}

ModelReply ReaderModel::Transmit(const Bytes &apdu, std::uint32_t capacity) {
    // Transmit is recorded even when no card is present, and APDU faults are the ones with control
    // code 0.
    received_.push_back({Received::Kind::Transmit, 0, apdu, capacity});
    if (!script_.card.present)
        return {IFD_ICC_NOT_PRESENT, {}};

    Bytes answer;
    if (const Fault *fault = MatchFault(0, apdu)) {
        switch (fault->kind) {
        case Fault::Kind::Fail:
            return {IFD_COMMUNICATION_ERROR, {}};
        case Fault::Kind::Reply:
            answer = fault->reply;
            break;
        case Fault::Kind::Truncate:
            answer = AnswerApdu(apdu);
            // Truncate keeps the first `keep` data bytes and the final status word. An 18-byte
            // READ answer with keep 4 becomes 6 bytes: the first four data bytes, then 90 00.
            // Answers with no more data than keep, or shorter than two bytes, pass whole.
            if (answer.size() >= 2 && answer.size() - 2 > fault->keep)
                answer.erase(answer.begin() + static_cast<std::ptrdiff_t>(fault->keep),
                             answer.end() - 2);
            break;
        }
    } else {
        answer = AnswerApdu(apdu);
    }
    // The capacity check comes after the faults, so a scripted reply longer than pcscd's buffer
    // also fails with IFD_ERROR_INSUFFICIENT_BUFFER.
    if (answer.size() > capacity)
        return {IFD_ERROR_INSUFFICIENT_BUFFER, {}};
    return {IFD_SUCCESS, std::move(answer)};
}

// Each answer is data plus a status word, or a lone status word. Checks run in order (length, then
// P1, then page range), so an APDU that is wrong in several ways gets the first check that fails.
Bytes ReaderModel::AnswerApdu(const Bytes &apdu) {
    if (apdu.size() < 4)
        return kWrongLength;
    if (apdu[0] != kClassReader)
        return kBadClass;
    const std::uint8_t ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    CardScript &card = script_.card;

    switch (ins) {
    case kInsPseudo:
        return AnswerPseudoApdu(apdu);
    case kInsGetData:
        // GET DATA is exactly CLA INS P1 P2 Le. The Le value is not used and the whole UID is
        // returned.
        if (apdu.size() != 5)
            return kWrongLength;
        if (p1 != 0x00 || p2 != 0x00)
            return kNotSupported; // P1 01 (historical bytes) is not offered
        return WithOk(card.uid);
    case kInsReadBinary: {
        if (apdu.size() != 5)
            return kWrongLength;
        if (p1 != 0x00)
            return kBadP1P2;
        if (p2 >= kUltralightPages)
            return kOutOfRange;
        // Le 00 asks for all that one READ gives: four pages, wrapping after
        // the last page as the card itself does.
        std::size_t count = apdu[4] == 0 ? kPagesPerRead * 4 : apdu[4];
        // Le 8 at page 2 reads bytes 8 to 15, while Le 0 or anything above 16 reads 16 bytes. With
        // a 64-byte memory, page 15 reads bytes 60 to 63 and then 0 to 11.
        count = std::min(count, kPagesPerRead * 4);
        Bytes data;
        for (std::size_t i = 0; i < count; ++i)
            data.push_back(card.memory[(p2 * 4u + i) % card.memory.size()]);
        return WithOk(std::move(data));
    }
    case kInsUpdateBinary:
        // UPDATE writes exactly one page: the header, Lc 4 and four data bytes, nine bytes in all.
        if (apdu.size() < 5 || apdu[4] != 4 || apdu.size() != 9)
            return kWrongLength;
        if (p1 != 0x00)
            return kBadP1P2;
        if (p2 >= kUltralightPages)
            return kOutOfRange;
        if (p2 < kFirstUserPage)
            return kNotAllowed;
        // A card that is not writable still answers 90 00 but leaves its memory unchanged.
        if (card.writable)
            std::copy(apdu.begin() + 5, apdu.end(), card.memory.begin() + p2 * 4);
        return kOk;
    default:
        return kBadIns;
    }
}

Bytes ReaderModel::AnswerPseudoApdu(const Bytes &apdu) const {
    // Only the USB reader family these pseudo-APDUs belong to answers them; every other family
    // gets 6A81.
    if (script_.family != ReaderFamily::VarnexUsb)
        return kNotSupported;
    if (apdu == kPsnQuery)
        return WithOk(Bytes(script_.psn.begin(), script_.psn.end()));
    // The version reply is four zero bytes, then the minor number, then the major number, then 90
    // 00.
    if (apdu == kVersionQuery)
        return WithOk({0x00, 0x00, 0x00, 0x00, script_.fwMinor, script_.fwMajor});
    return kNotSupported;
}

ModelReply ReaderModel::Control(std::uint32_t code, const Bytes &in, std::uint32_t capacity) {
    // Vendor control codes and CCID escapes both pass through here and are recorded first. Faults
    // match on the control code and the input prefix.
    received_.push_back({Received::Kind::Control, code, in, capacity});

    Bytes answer;
    if (const Fault *fault = MatchFault(code, in)) {
        switch (fault->kind) {
        case Fault::Kind::Fail:
            return {IFD_COMMUNICATION_ERROR, {}};
        case Fault::Kind::Reply:
            answer = fault->reply;
            break;
        case Fault::Kind::Truncate:
            // Truncate cuts the real escape answer to its first `keep` bytes, since there is no
            // status word to keep. A code the model would not answer still fails instead of being
            // truncated.
            if (!AnswerEscape(code, in, &answer))
                return {IFD_ERROR_NOT_SUPPORTED, {}};
            answer.resize(std::min(answer.size(), fault->keep));
            break;
        }
    } else if (!AnswerEscape(code, in, &answer)) {
        return {IFD_ERROR_NOT_SUPPORTED, {}};
    }
    if (answer.size() > capacity)
        return {IFD_ERROR_INSUFFICIENT_BUFFER, {}};
    return {IFD_SUCCESS, std::move(answer)};
}

// Bypasses Handle, which refuses kCtlCcidEscape, and reaches the same command set as the vendor
// channel without needing a session.
ModelReply ReaderModel::CcidEscape(const Bytes &in, std::uint32_t capacity) {
    return Control(kCtlCcidEscape, in, capacity);
}

bool ReaderModel::AnswerEscape(std::uint32_t code, const Bytes &in, Bytes *out) {
    // out is cleared first so a false return leaves no bytes behind. Only the NFC USB family
    // answers; any other family gets false and so IFD_ERROR_NOT_SUPPORTED from Control.
    out->clear();
    if (script_.family != ReaderFamily::NfcUsb)
        return false;
    switch (code) {
    // Opening and closing answer with no bytes. Opening twice, or closing without a session, both
    // succeed.
    case kCtlEscapeOpen:
        escapeOpen_ = true;
        return true;
    case kCtlEscapeClose:
        escapeOpen_ = false;
        return true;
    case kCtlEscapeCommand:
        // Commands pass only inside an open session.
        return escapeOpen_ && AnswerEscapeCommand(in, out);
    case kCtlCcidEscape:
        return AnswerEscapeCommand(in, out);
    default:
        return false;
    }
}

bool ReaderModel::AnswerEscapeCommand(const Bytes &in, Bytes *out) const {
    // Commands must match exactly, including the trailing 01.
    if (in == kEscapePsn) {
        *out = EscapeReply(text::HexText(script_.psn));
        return true;
    }
    if (in == kEscapeVersion) {
        // The version digits sit at payload places 3 and 5.
        *out = EscapeReply("01" + text::HexText(script_.fwMajor) + text::HexText(script_.fwMinor));
        return true;
    }
    return false;
}

} // namespace pcscsim
