/*
 * Simulates an ASCII NFC reader. Feed appends each byte to command_ and asks Check whether the
 * text so far is an incomplete, complete or impossible command. A complete command goes to
 * Execute, which reads its hex fields, consults and updates the card and the pin maps, and returns
 * acknowledgement and reply frames built by Reply. An impossible prefix loses its first character
 * and the rest is parsed again, so a command can start anywhere in the stream. SetStatus and
 * CorruptChecksum rewrite finished frames for scripted faults.
 */
#include "sim/serial/NfcReader.h"

#include <cstdio>
#include <utility>

namespace serialsim {

// Reply, every one of them:
//
//   "FF0000" | LL (2 hex digits) | LL payload characters | CR LF
//
// LL 00 is an acknowledgement. Payloads of card commands start with the
// status word "41ss".

namespace {

const std::string kAck = "FF000000\r\n";
const std::string kTrailer = "\r\n";
// "FF0000" plus the two LL digits: the payload, and so a card command's status word, starts at
// index 8.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kReadBytes = 16;

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Callers check IsHex first; any other character gives a meaningless value.
unsigned HexValue(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return static_cast<unsigned>(c - 'a' + 10);
}

// Two hex digits at s[at] and s[at + 1], high digit first; "1F" gives 31.
std::uint8_t HexByte(const std::string &s, std::size_t at) {
    return static_cast<std::uint8_t>(HexValue(s[at]) * 16 + HexValue(s[at + 1]));
}

std::string Hex(std::uint8_t b) {
    char out[3];
    std::snprintf(out, sizeof out, "%02X", b);
    return out;
}

std::string Hex(const std::vector<std::uint8_t> &bytes) {
    std::string out;
    for (std::uint8_t b : bytes)
        out += Hex(b);
    return out;
}

std::string Reply(const std::string &payload) {
    // LL counts payload characters; GetVersion's six-character payload "010102" gives
    // "FF000006010102\r\n". The cast wraps at 256 characters.
    return "FF0000" + Hex(static_cast<std::uint8_t>(payload.size())) + payload + kTrailer;
}

std::string StatusWord(std::uint8_t status) {
    return "41" + Hex(status);
}

constexpr std::uint8_t kDone = 0x00;
constexpr std::uint8_t kNoCard = 0x01;
constexpr std::uint8_t kRefused = 0x02;

} // namespace

NfcReader::NfcReader(const std::filesystem::path &link, unsigned baudRate, NfcConfig config)
    : SimulatedReader(link, baudRate), config_(std::move(config)) {}

NfcReader::NfcReader(std::unique_ptr<SerialLine> line, unsigned baudRate, NfcConfig config)
    : SimulatedReader(std::move(line), baudRate), config_(std::move(config)) {}

NfcConfig NfcReader::Config() const {
    std::lock_guard lock(mu_);
    return config_;
}

void NfcReader::SetConfig(NfcConfig config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
}

std::map<std::uint8_t, std::uint8_t> NfcReader::OutputConfigs() const {
    std::lock_guard lock(mu_);
    return outputConfigs_;
}

std::map<std::uint8_t, std::uint8_t> NfcReader::OutputLevels() const {
    std::lock_guard lock(mu_);
    return outputLevels_;
}

std::vector<std::string> NfcReader::KnownCommands() const {
    return {"GetVersion", "GetPsn",       "GetUid",     "ReadPage",
            "WritePage",  "OutputConfig", "OutputLevel"};
}

// Command grammar: "0av", "0asn", "0s", "0r" PP, "0w" N PP + 2N digits,
// "0apc" PP MM, "0apw" PP LL (P, M, L, N hex digits).
NfcReader::Parse NfcReader::Check(std::string &name) const {
    // Returns More while the text can still become a command, Complete once it is one (setting
    // name), and Invalid as soon as no command starts this way. command_ is never empty here,
    // because Feed appends before calling.
    const std::string &c = command_;
    std::size_t n = c.size();
    auto hexFrom = [&](std::size_t from) {
        for (std::size_t i = from; i < n; ++i)
            if (!IsHex(c[i]))
                return false;
        return true;
    };
    if (c[0] != '0')
        return Parse::Invalid;
    if (n == 1)
        return Parse::More;
    switch (c[1]) {
    // "0s" takes no arguments, so it is complete at its second character.
    case 's':
        name = "GetUid";
        return Parse::Complete;
    case 'r':
        if (!hexFrom(2))
            return Parse::Invalid;
        name = "ReadPage";
        // "0r" and two page digits make four characters.
        return n == 4 ? Parse::Complete : Parse::More;
    case 'w': {
        // N must be a nonzero hex digit; the length depends on it, so a 0 is refused at once.
        if (!hexFrom(2) || (n > 2 && c[2] == '0'))
            return Parse::Invalid;
        if (n < 3)
            return Parse::More;
        name = "WritePage";
        // "0w", N, two page digits and 2N data digits: N = 4 is complete at 5 + 8 = 13 characters.
        // Other values of N are parsed in full and then refused by Execute.
        return n == 5 + 2 * HexValue(c[2]) ? Parse::Complete : Parse::More;
    }
    case 'a':
        if (n == 2)
            return Parse::More;
        if (c[2] == 'v') {
            name = "GetVersion";
            return Parse::Complete;
        }
        if (c[2] == 's') {
            if (n == 3)
                return Parse::More;
            // The name is set before c[3] is checked; an Invalid result discards it anyway.
            name = "GetPsn";
            return c[3] == 'n' ? Parse::Complete : Parse::Invalid;
        }
        if (c[2] == 'p') {
            if (n == 3)
                return Parse::More;
            if (c[3] != 'c' && c[3] != 'w')
                return Parse::Invalid;
            if (!hexFrom(4))
                return Parse::Invalid;
            name = c[3] == 'c' ? "OutputConfig" : "OutputLevel";
            // "0apc" or "0apw" and four hex digits, pin then value, make eight characters.
            return n == 8 ? Parse::Complete : Parse::More;
        }
        return Parse::Invalid;
    default:
        return Parse::Invalid;
    }
}

std::optional<Answer> NfcReader::Feed(std::uint8_t byte) {
    command_ += static_cast<char>(byte);
    std::string name;
    switch (Check(name)) {
    case Parse::More:
        return std::nullopt;
    case Parse::Complete: {
        Answer answer = Execute(name);
        command_.clear();
        return answer;
    }
    case Parse::Invalid:
        break;
    }
    // Not a command after all: look for one further on.
    std::string rest = command_.substr(1);
    command_.clear();
    std::optional<Answer> answer;
    // Of several answers found in the re-fed rest only the last is returned.
    for (char c : rest)
        if (auto a = Feed(static_cast<std::uint8_t>(c)))
            answer = std::move(a);
    return answer;
}

Answer NfcReader::Execute(const std::string &name) {
    Answer answer;
    answer.command = name;
    answer.bytes = command_;
    auto reply = [&](std::string payload) {
        answer.frames.push_back({Role::Reply, Reply(payload)});
    };
    auto ack = [&] { answer.frames.push_back({Role::Ack, kAck}); };
    const std::string &c = command_;

    if (name == "GetVersion") {
        // Payload "010", major, "0", minor; the default config gives "010102".
        reply(std::string("010") + config_.versionMajor + '0' + config_.versionMinor);
    } else if (name == "GetPsn") {
        reply(config_.psn);
    } else if (name == "GetUid") {
        ack();
        // Without a card the search ends without a result and nothing follows.
        if (card_.present)
            reply(StatusWord(kDone) + "00440000" +
                  Hex(static_cast<std::uint8_t>(card_.uid.size())) + Hex(card_.uid));
    } else if (name == "ReadPage") {
        ack();
        // The page comes from digits 2-3; "0r1A" reads page 26.
        std::size_t page = HexByte(c, 2);
        if (!card_.present)
            reply(StatusWord(kNoCard));
        else if (page >= UltralightCard::kPageCount)
            reply(StatusWord(kRefused));
        else
            reply(StatusWord(kDone) + Hex(card_.Read(page, kReadBytes)));
    } else if (name == "WritePage") {
        ack();
        // N is the single hex digit at index 2; the page is the two digits after it.
        std::size_t count = HexValue(c[2]);
        std::size_t page = HexByte(c, 3);
        if (!card_.present) {
            reply(StatusWord(kNoCard));
        } else if (count != UltralightCard::kPageSize || page < 4 ||
                   page >= UltralightCard::kPageCount || !card_.writable) {
            reply(StatusWord(kRefused));
        } else {
            std::array<std::uint8_t, UltralightCard::kPageSize> bytes{};
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = HexByte(c, 5 + 2 * i);
            card_.SetPage(page, bytes);
            reply(StatusWord(kDone));
        }
    } else {
        // The acknowledgement is the whole answer of an output command, so it
        // counts as its reply.
        (name == "OutputConfig" ? outputConfigs_ : outputLevels_)[HexByte(c, 4)] = HexByte(c, 6);
        answer.frames.push_back({Role::Reply, kAck});
    }
    return answer;
}

void NfcReader::SetStatus(std::string &frame, std::uint8_t status) const {
    // Only frames whose payload begins with the "41" status word change; acknowledgements and
    // version or PSN replies pass through as they are.
    if (frame.size() >= kHeaderSize + 4 && frame.compare(kHeaderSize, 2, "41") == 0)
        frame.replace(kHeaderSize + 2, 2, Hex(status));
}

void NfcReader::CorruptChecksum(std::string &frame) const {
    // Changing the second header character means the header no longer reads "FF0000".
    if (frame.size() >= 2)
        frame[1] = 'E';
}

} // namespace serialsim
