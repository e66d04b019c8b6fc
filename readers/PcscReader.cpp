/*
 * Drives a PC/SC reader through pcsc-lite. The pcscreply functions turn raw reply bytes into PSN
 * and version text, UID bytes and page bytes, and do no I/O. CPcscReader's methods send the
 * commands and pass the replies to those functions. Exchange sends APDUs to the connected card and
 * Control sends control codes to the reader; both store each result in lastResult and report a
 * length of zero on failure, so a parser never sees bytes from a failed call. QueryInfo and
 * QueryInfoEscape open and close their own connection around the identity queries, while GetUid,
 * ReadPage and WritePage use the connection the caller made with Connect. QueryInfoEscape tries
 * the vendor codes first, falls back to the CCID escape, and records the route it took in
 * escapeRoad.
 */
#include "readers/PcscReader.h"

#include "common/FixedText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint8_t kPsnCommand[] = {0xFF, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00};
constexpr std::uint8_t kVersionCommand[] = {0xFF, 0x00, 0x00, 0x00, 0x03, 0x01, 0x08, 0x00};
constexpr std::uint8_t kGetUidCommand[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
constexpr std::uint8_t kReadPageCommand[] = {0xFF, 0xB0, 0x00, 0x09, 0x00};
constexpr std::uint8_t kWritePageHeader[] = {0xFF, 0xD6, 0x00, 0x09, 0x04};

constexpr std::uint8_t kEscapePsnRequest[] = {'0', 'a', 's', 'n', 0x01};
constexpr std::uint8_t kEscapeVersionRequest[] = {'0', 'a', 'v', 0x01};
constexpr char kEscapePsnHeader[] = "FF000008";
constexpr char kEscapeVersionHeader[] = "FF000006";
constexpr std::size_t kEscapeHeaderSize = 8;
// Header, 8 PSN characters, 2 trailing bytes.
constexpr std::size_t kEscapePsnMinSize = 18;
// Header and the payload up to the minor digit at index 13.
constexpr std::size_t kEscapeVersionMinSize = 14;

// What a driver answers for a control code it does not know.
bool RefusesUnknownCode(LONG result) {
    // These three codes make QueryInfoEscape fall back to the CCID escape; any other failure of
    // the begin code ends the query with 0 and leaves escapeRoad at None.
    return result == SCARD_E_UNSUPPORTED_FEATURE || result == SCARD_E_INVALID_PARAMETER ||
           result == SCARD_E_NOT_TRANSACTED;
}

// Only the first eight bytes are compared, not the literal's terminator; the array-reference
// parameter accepts only literals of exactly that length.
bool HasHeader(std::span<const std::uint8_t> reply, const char (&header)[kEscapeHeaderSize + 1]) {
    return reply.size() >= kEscapeHeaderSize &&
           std::memcmp(reply.data(), header, kEscapeHeaderSize) == 0;
}

} // namespace

namespace pcscreply {

bool EndsWithSuccess(std::span<const std::uint8_t> reply) {
    const std::size_t n = reply.size();
    // Example: seven UID bytes followed by 90 00 give n = 9 and pass; a reply of fewer than two
    // bytes fails the size test before any byte is read.
    return n >= 2 && reply[n - 2] == 0x90 && reply[n - 1] == 0x00;
}

bool FormatPsn(std::span<const std::uint8_t> reply, PsnText &psnText) {
    if (reply.size() < 4)
        return false;
    // Only the first four bytes are used, and any further bytes, such as a status word, are
    // ignored. Bytes 01 AB 00 FF give " PSN (hex): 01AB00FF", 20 characters that fill the 21-byte
    // buffer together with the terminator.
    std::snprintf(psnText, sizeof psnText, " PSN (hex): %.2X%.2X%.2X%.2X", reply[0], reply[1],
                  reply[2], reply[3]);
    return true;
}

bool FormatVersion(std::span<const std::uint8_t> reply, VersionText &versionText) {
    if (reply.size() < 6)
        return false;
    // Byte 5 is printed first. Bytes 4 = 0x03 and 5 = 0x01 give " v01.03", seven characters that
    // fill the 8-byte buffer together with the terminator.
    std::snprintf(versionText, sizeof versionText, " v%.2X.%.2X", reply[5], reply[4]);
    return true;
}

bool FormatEscapePsn(std::span<const std::uint8_t> reply, PsnText &psnText) {
    if (reply.size() < kEscapePsnMinSize || !HasHeader(reply, kEscapePsnHeader))
        return false;
    // The two trailing bytes are no part of the PSN; whatever does not fit
    // the text buffer is dropped.
    const std::size_t end = reply.size() - 2;
    // The zero fill leaves the copied characters terminated inside psn.
    char psn[kPcscResponseSize] = {};
    // For the minimum 18-byte reply, end is 16 and bytes 8 through 15, the eight PSN characters,
    // are copied; the size check above keeps end - 8 at eight or more.
    std::memcpy(psn, reply.data() + kEscapeHeaderSize, end - kEscapeHeaderSize);
    std::snprintf(psnText, sizeof psnText, " PSN (hex): %.*s",
                  static_cast<int>(text::BoundedLength(psn, sizeof psn)), psn);
    return true;
}

bool FormatEscapeVersion(std::span<const std::uint8_t> reply, VersionText &versionText) {
    if (reply.size() < kEscapeVersionMinSize || !HasHeader(reply, kEscapeVersionHeader))
        return false;
    // A literal 0 is printed before each digit, so characters '1' and '3' give " v01.03", the same
    // shape that FormatVersion produces.
    std::snprintf(versionText, sizeof versionText, " v0%c.0%c", reply[11], reply[13]);
    return true;
}

bool ParseUid(std::span<const std::uint8_t> reply, std::uint8_t reverse, std::uint8_t *uid,
              std::uint32_t &uidLength) {
    // When the reply lacks 90 00, uid and uidLength are left untouched.
    if (!EndsWithSuccess(reply))
        return false;
    const std::size_t n = reply.size() - 2;
    // n excludes the status word. Example: four UID bytes plus 90 00 give n = 4, and the bytes are
    // copied as they are; only n = 8 reaches the two branches below.
    if (n != 8) {
        std::copy_n(reply.begin(), n, uid);
        uidLength = static_cast<std::uint32_t>(n);
    } else if (reverse == 1) {
        // Reply byte 7 lands in uid[0] and byte 0 in uid[7].
        std::reverse_copy(reply.begin(), reply.begin() + 8, uid);
        uidLength = 8;
    } else {
        std::copy_n(reply.begin(), 7, uid);
        uidLength = 7;
    }
    return true;
}

bool ParseData(std::span<const std::uint8_t> reply, std::uint8_t *data, std::uint32_t &dataLength) {
    if (!EndsWithSuccess(reply))
        return false;
    // A bare 90 00 gives n = 0, which counts as success with no data.
    const std::size_t n = reply.size() - 2;
    std::copy_n(reply.begin(), n, data);
    dataLength = static_cast<std::uint32_t>(n);
    return true;
}

bool FindFeature(std::span<const std::uint8_t> features, std::uint8_t tag, DWORD &code) {
    constexpr std::size_t kCodeSize = 4;
    // The walk moves one TLV entry at a time and needs two bytes for each entry's tag and length.
    for (std::size_t at = 0; at + 2 <= features.size();) {
        const std::size_t length = features[at + 1];
        // When an entry's value runs past the end of the list, the walk stops with false instead
        // of reading outside the list.
        if (at + 2 + length > features.size())
            return false;
        // An entry with the right tag but a length other than four is skipped, and the search goes
        // on to later entries.
        if (features[at] == tag && length == kCodeSize) {
            code = 0;
            for (std::size_t i = 0; i < kCodeSize; ++i)
                code = (code << 8) | features[at + 2 + i];
            return true;
        }
        at += 2 + length;
    }
    return false;
}

} // namespace pcscreply

LONG CPcscReader::Connect(DWORD mode, DWORD protocols) {
    shareMode = mode;
    preferredProtocols = protocols;
    // pcsc-lite takes names as UTF-8.
    char name[kReaderNameChars * 3 + 1];
    // name has room for three UTF-8 bytes per UTF-16 unit of readerName, the most a single unit
    // can need, plus a terminator.
    text::WideToUtf8(readerName, name);
    lastResult = SCardConnect(context, name, mode, protocols, &card, &activeProtocol);
    return lastResult;
}

LONG CPcscReader::Disconnect() {
    // SCARD_RESET_CARD resets the card on disconnect, so the next connection starts with the card
    // in a fresh state.
    lastResult = SCardDisconnect(card, SCARD_RESET_CARD);
    return lastResult;
}

LONG CPcscReader::Exchange(std::span<const std::uint8_t> command,
                           std::uint8_t (&response)[kPcscResponseSize], DWORD &responseLength) {
    // The protocol header is rebuilt from activeProtocol on every exchange, so it matches the
    // protocol of the latest Connect.
    ioRequest.dwProtocol = activeProtocol;
    ioRequest.cbPciLength = sizeof ioRequest;
    // responseLength goes in as the buffer's capacity and comes back as the number of bytes
    // received.
    responseLength = kPcscResponseSize;
    lastResult = SCardTransmit(card, &ioRequest, command.data(), command.size(), nullptr, response,
                               &responseLength);
    // The length is zeroed on failure so that the parsers see an empty reply and fail their size
    // checks.
    if (lastResult != SCARD_S_SUCCESS)
        responseLength = 0;
    return lastResult;
}

LONG CPcscReader::Control(DWORD code, std::span<const std::uint8_t> input, std::uint8_t *response,
                          DWORD &responseLength) {
    // Without a response buffer the capacity passed is zero, as for the begin and end codes, which
    // carry no reply.
    const DWORD capacity = response ? kPcscResponseSize : 0;
    responseLength = 0;
    lastResult = SCardControl(card, code, input.empty() ? nullptr : input.data(), input.size(),
                              response, capacity, &responseLength);
    if (lastResult != SCARD_S_SUCCESS)
        responseLength = 0;
    return lastResult;
}

int CPcscReader::QueryInfo(PsnText &psnText, VersionText &versionText, std::uint32_t sharedMode) {
    // A shared connection needs a card and asks for T=0 or T=1. A direct connection asks for no
    // protocol, so it succeeds without a card.
    const bool shared = sharedMode != 0;
    if (Connect(shared ? SCARD_SHARE_SHARED : SCARD_SHARE_DIRECT,
                shared ? SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 : 0) != SCARD_S_SUCCESS)
        return 0;

    // Through a card the PC/SC code decides; on a direct connection the reply
    // may be the card's, so only the reader's 90 00 makes it an answer.
    const auto answered = [shared](std::span<const std::uint8_t> reply) {
        return shared || pcscreply::EndsWithSuccess(reply);
    };
    int result = 0;
    std::uint8_t response[kPcscResponseSize] = {};
    DWORD length = 0;
    // The version query runs only after the PSN has been read and formatted. The result is 1 only
    // when both queries succeed, but psnText may already be written when the version query fails.
    if (Exchange(kPsnCommand, response, length) == SCARD_S_SUCCESS &&
        answered({response, length}) && pcscreply::FormatPsn({response, length}, psnText)) {
        // The buffer is cleared so that bytes left from the PSN reply cannot be read as part of a
        // shorter version reply.
        std::memset(response, 0, sizeof response);
        if (Exchange(kVersionCommand, response, length) == SCARD_S_SUCCESS &&
            answered({response, length}) &&
            pcscreply::FormatVersion({response, length}, versionText))
            result = 1;
    }
    // Every path after a successful Connect reaches this Disconnect, including the failed ones.
    Disconnect();
    return result;
}

int CPcscReader::QueryInfoEscape(PsnText &psnText, VersionText &versionText) {
    // escapeRoad is reset first, so a failed connection reports None and not the route of the
    // previous query.
    escapeRoad = EscapeRoad::None;
    if (Connect(SCARD_SHARE_DIRECT, 0) != SCARD_S_SUCCESS)
        return 0;

    int result = 0;
    DWORD length = 0;
    const LONG opened = Control(kEscapeBeginCode, {}, nullptr, length);
    if (opened == SCARD_S_SUCCESS) {
        escapeRoad = EscapeRoad::VendorCodes;
        LONG firstResult = 0;
        result = AskEscapeIdentity(kEscapeCommandCode, psnText, versionText, firstResult);
        // The end code closes the session opened by the begin code. It is sent whatever the
        // queries returned, and its own result is ignored.
        Control(kEscapeEndCode, {}, nullptr, length);
    } else if (RefusesUnknownCode(opened)) {
        result = QueryThroughCcidEscape(psnText, versionText);
    }
    Disconnect();
    return result;
}

int CPcscReader::AskEscapeIdentity(DWORD code, PsnText &psnText, VersionText &versionText,
                                   LONG &firstResult) {
    std::uint8_t response[kPcscResponseSize] = {};
    DWORD length = 0;
    // firstResult holds this call's code even when the version query is never sent.
    // QueryThroughCcidEscape uses it to tell a refused escape from a reply it cannot parse.
    firstResult = Control(code, kEscapePsnRequest, response, length);
    if (firstResult != SCARD_S_SUCCESS || !pcscreply::FormatEscapePsn({response, length}, psnText))
        return 0;
    std::memset(response, 0, sizeof response);
    return Control(code, kEscapeVersionRequest, response, length) == SCARD_S_SUCCESS &&
                   pcscreply::FormatEscapeVersion({response, length}, versionText)
               ? 1
               : 0;
}

int CPcscReader::QueryThroughCcidEscape(PsnText &psnText, VersionText &versionText) {
    std::uint8_t features[kPcscResponseSize] = {};
    DWORD length = 0;
    // FindFeature overwrites code only when it finds a match, so a failed feature request or a
    // missing tag leaves the default code in place.
    DWORD code = kCcidEscapeCode;
    const bool listed = Control(kFeatureRequestCode, {}, features, length) == SCARD_S_SUCCESS &&
                        pcscreply::FindFeature({features, length}, kCcidEscapeFeatureTag, code);
    LONG firstResult = 0;
    const int result = AskEscapeIdentity(code, psnText, versionText, firstResult);
    // A driver that does not list the escape and refuses its first use has it
    // switched off; a reader that merely answers wrong is another matter.
    escapeRoad = !listed && firstResult == SCARD_E_NOT_TRANSACTED ? EscapeRoad::CcidEscapeForbidden
                                                                  : EscapeRoad::CcidEscape;
    return result;
}

int CPcscReader::GetUid(std::uint8_t *uid, std::uint32_t &uidLength, std::uint8_t reverse) {
    std::uint8_t response[kPcscResponseSize] = {};
    DWORD length = 0;
    if (Exchange(kGetUidCommand, response, length) != SCARD_S_SUCCESS)
        return 0;
    // reverse matters only for 8-byte UIDs, and this call uses the card connection the caller
    // made.
    return pcscreply::ParseUid({response, length}, reverse, uid, uidLength) ? 1 : 0;
}

int CPcscReader::ReadPage(std::uint8_t *data, std::uint32_t &dataLength) {
    std::uint8_t response[kPcscResponseSize] = {};
    DWORD length = 0;
    if (Exchange(kReadPageCommand, response, length) != SCARD_S_SUCCESS)
        return 0;
    return pcscreply::ParseData({response, length}, data, dataLength) ? 1 : 0;
}

int CPcscReader::WritePage(const std::uint8_t (&data)[4]) {
    // The command is the five-byte write header followed by the four data bytes, nine bytes in
    // all.
    std::uint8_t command[sizeof kWritePageHeader + 4];
    std::memcpy(command, kWritePageHeader, sizeof kWritePageHeader);
    std::memcpy(command + sizeof kWritePageHeader, data, 4);
    std::uint8_t response[kPcscResponseSize] = {};
    DWORD length = 0;
    if (Exchange(command, response, length) != SCARD_S_SUCCESS)
        return 0;
    // Success depends only on the trailing 90 00; any other reply bytes are ignored.
    return pcscreply::EndsWithSuccess({response, length}) ? 1 : 0;
}

CPcscReader &PcscReader() {
    // The object is a function-local static, built on the first call; every caller gets the same
    // instance and shares its context, handle and lastResult.
    static CPcscReader reader;
    return reader;
}
