/*
 * Simulates a Varnex reader. Feed gathers bytes into frame_ and resynchronises past anything that
 * is not a valid preamble and header. Step acknowledges each 16-byte piece of a long frame and,
 * once the frame is whole, checks DCS. Classify names the command from its length and DATA bytes,
 * and Execute builds the reply. The shared state, always used under the reader's lock, has two
 * modes: normal mode reaches the card through ActivateCard and wrapped APDUs, and loader mode,
 * entered by EnterDownload, collects 256-byte firmware blocks into download_ until Finish accepts
 * the image and leaves the loader.
 */
#include "sim/serial/VarnexReader.h"

#include <algorithm>
#include <utility>

namespace serialsim {

// Frame, both ways:
//
//   0D 0A | LEN lo | LEN hi | LCS | DATA (LEN bytes) | DCS
//
// LCS makes LEN lo + LEN hi + LCS = 0 (mod 256), DCS makes the DATA bytes
// + DCS = 0. A command's first DATA byte is its code; a reply's is the
// status, 00 for success. The acknowledge is the frame with the one DATA
// byte FF.

namespace {

constexpr std::uint8_t kPreamble0 = 0x0D;
constexpr std::uint8_t kPreamble1 = 0x0A;
// Preamble, LEN lo, LEN hi and LCS; DATA starts at offset 5.
constexpr std::size_t kHeaderSize = 5;
// A long frame is acknowledged each time the received byte count, counted from the preamble,
// reaches a multiple of this.
constexpr std::size_t kPieceSize = 16;
// The largest frame the reader takes in: a WriteBlock frame's DATA is 259.
constexpr std::size_t kMaxDataLength = 512;
constexpr std::size_t kBlockSize = 256;
// Layout of the GetInfo identity block: firmware minor and major at 6 and 7, the PSN at 32 to 39
// and the name at 72 to 103, so the block is 104 bytes.
constexpr std::size_t kNameOffset = 72;
constexpr std::size_t kNameLength = 32;
constexpr std::size_t kPsnOffset = 32;
constexpr std::size_t kPsnLength = 8;
constexpr std::size_t kIdentityLength = kNameOffset + kNameLength;

constexpr std::uint8_t kStatusOk = 0x00;
constexpr std::uint8_t kStatusRefused = 0x01;
constexpr std::uint8_t kStatusBadChecksum = 0x02;
constexpr std::uint8_t kStatusBadIndex = 0x03;

// The acknowledge frame: LEN 1, LCS FF (01 + 00 + FF = 0 mod 256), DATA FF, DCS 01 (FF + 01 = 0).
const std::string kAck{"\x0D\x0A\x01\x00\xFF\xFF\x01", 7};
// Status words appended to the end of APDU replies.
const std::string kSwOk{"\x90\x00", 2};
const std::string kSwNoCard{"\x6A\x82", 2};
const std::string kSwWrongParameters{"\x6B\x00", 2};
const std::string kSwWriteFailed{"\x63\x00", 2};
const std::string kSwUnknownInstruction{"\x6D\x00", 2};

std::uint8_t U8(char c) {
    return static_cast<std::uint8_t>(c);
}

// Negated sum of bytes[from, to), so that adding it to those bytes gives 0 mod 256; e.g. bytes 01
// 00 give FF, and an empty range gives 00.
std::uint8_t Checksum(const std::string &bytes, std::size_t from, std::size_t to) {
    unsigned sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += U8(bytes[i]);
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

std::string Reply(std::uint8_t status, const std::string &payload = {}) {
    // LEN counts the status byte too, so an empty payload gives LEN 1.
    std::size_t len = payload.size() + 1;
    std::string frame{static_cast<char>(kPreamble0), static_cast<char>(kPreamble1),
                      static_cast<char>(len & 0xFF), static_cast<char>(len >> 8)};
    frame += static_cast<char>(Checksum(frame, 2, 4));
    frame += static_cast<char>(status);
    frame += payload;
    frame += static_cast<char>(Checksum(frame, kHeaderSize, frame.size()));
    return frame;
}

std::string Bytes(const std::vector<std::uint8_t> &v) {
    return {v.begin(), v.end()};
}

// Pads with spaces, or cuts, to exactly width bytes.
std::string Padded(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

} // namespace

VarnexReader::VarnexReader(const std::filesystem::path &link, unsigned baudRate,
                           VarnexConfig config)
    : SimulatedReader(link, baudRate), config_(std::move(config)) {}

VarnexReader::VarnexReader(std::unique_ptr<SerialLine> line, unsigned baudRate, VarnexConfig config)
    : SimulatedReader(std::move(line), baudRate), config_(std::move(config)) {}

// Drops any half-received frame; the card and, outside loader mode, download_ survive a power
// cycle.
void VarnexReader::OnPowerUp() {
    frame_.clear();
    // A loader still running means no accepted Finish since it started.
    if (config_.loaderMode)
        download_ = {};
}

VarnexConfig VarnexReader::Config() const {
    std::lock_guard lock(mu_);
    return config_;
}

void VarnexReader::SetConfig(VarnexConfig config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
}

bool VarnexReader::LoaderMode() const {
    std::lock_guard lock(mu_);
    return config_.loaderMode;
}

VarnexDownload VarnexReader::Download() const {
    std::lock_guard lock(mu_);
    return download_;
}

std::vector<std::string> VarnexReader::KnownCommands() const {
    return {"GetInfo",   "ActivateCard", "DeactivateCard", "GetUid",        "ReadPage",
            "WritePage", "Apdu",         "ReadVersion",    "EnterDownload", "WriteBlock",
            "EndBlocks", "Finish",       "Unknown"};
}

// Checks the frame as it grows: byte 1 must be 0D, byte 2 0A, and at byte 5 the LCS must cancel
// LEN, with LEN from 1 to 512.
std::optional<Answer> VarnexReader::Feed(std::uint8_t byte) {
    frame_ += static_cast<char>(byte);
    std::size_t n = frame_.size();
    bool valid = true;
    if (n == 1)
        valid = byte == kPreamble0;
    else if (n == 2)
        valid = byte == kPreamble1;
    else if (n == kHeaderSize) {
        std::size_t len = U8(frame_[2]) + 256u * U8(frame_[3]);
        valid = ((U8(frame_[2]) + U8(frame_[3]) + U8(frame_[4])) & 0xFF) == 0 && len >= 1 &&
                len <= kMaxDataLength;
    }
    // Resynchronises by dropping the first byte and feeding the rest again, which may recurse;
    // e.g. 0D 0D 0A restarts at the second 0D. Only the last answer found among the refed bytes is
    // returned.
    if (!valid) {
        // Not a frame after all: look for one further on.
        std::string rest = frame_.substr(1);
        frame_.clear();
        std::optional<Answer> answer;
        for (char c : rest)
            if (auto a = Feed(U8(c)))
                answer = std::move(a);
        return answer;
    }
    return Step(byte);
}

std::optional<Answer> VarnexReader::Step(std::uint8_t) {
    std::size_t n = frame_.size();
    if (n < kHeaderSize)
        return std::nullopt;
    std::size_t len = U8(frame_[2]) + 256u * U8(frame_[3]);
    std::size_t total = kHeaderSize + len + 1;
    // Before the frame is complete, every 16th byte yields an incomplete Answer carrying only an
    // acknowledge, named from the DATA seen so far. A WriteBlock frame (5 + 259 + 1 = 265 bytes)
    // gets pieces at 16, 32, ..., 256, then its final answer.
    if (n < total) {
        if (n % kPieceSize != 0)
            return std::nullopt;
        Answer piece;
        piece.command = Classify();
        piece.complete = false;
        piece.frames.push_back({Role::Ack, kAck});
        return piece;
    }
    Answer answer;
    answer.command = Classify();
    answer.bytes = frame_;
    std::string data = frame_.substr(kHeaderSize, len);
    // DCS covers only DATA; a frame with a wrong DCS still gets the acknowledge, then status 02
    // instead of being executed.
    bool dcsOk = Checksum(frame_, kHeaderSize, kHeaderSize + len) == U8(frame_.back());
    frame_.clear();
    std::string reply;
    if (!dcsOk) {
        // A corrupted WriteBlock still logs its index and counts as refused, so Finish will refuse
        // the image.
        if (answer.command == "WriteBlock") {
            ++download_.refused;
            download_.blocks.push_back(static_cast<std::uint16_t>(U8(data[1]) | U8(data[2]) << 8));
        }
        reply = Reply(kStatusBadChecksum);
    } else {
        reply = Execute(answer.command, data);
    }
    // Every complete answer is the acknowledge followed by the reply, in this order.
    answer.frames.push_back({Role::Ack, kAck});
    answer.frames.push_back({Role::Reply, std::move(reply)});
    return answer;
}

// Names depend on the mode: loader mode knows only GetInfo, ReadVersion (01 00 00), WriteBlock,
// EndBlocks and Finish. d(i) gives -1 for a DATA byte not yet received, so a partial frame never
// matches on it.
std::string VarnexReader::Classify() const {
    std::size_t len = U8(frame_[2]) + 256u * U8(frame_[3]);
    auto d = [&](std::size_t i) -> int {
        return kHeaderSize + i < frame_.size() ? U8(frame_[kHeaderSize + i]) : -1;
    };
    if (len == 1 && d(0) == 0x80)
        return "GetInfo";
    if (!config_.loaderMode) {
        if (len == 2 && d(0) == 0x01 && d(1) == 0x00)
            return "ActivateCard";
        if (len == 2 && d(0) == 0x02 && d(1) == 0x00)
            return "DeactivateCard";
        // APDUs travel as 04 00 followed by the APDU; class FF with instruction CA, B0 or D6 picks
        // GetUid, ReadPage or WritePage, and any other is a generic Apdu.
        if (len >= 6 && d(0) == 0x04 && d(1) == 0x00) {
            if (d(2) == 0xFF && d(3) == 0xCA)
                return "GetUid";
            if (d(2) == 0xFF && d(3) == 0xB0)
                return "ReadPage";
            if (d(2) == 0xFF && d(3) == 0xD6)
                return "WritePage";
            return "Apdu";
        }
        if (len == 4 && d(0) == 0x85 && d(1) == 0x01 && d(2) == 0x00 && d(3) == 0x00)
            return "ReadVersion";
        if (len == 1 && d(0) == 0xC1)
            return "EnterDownload";
        return "Unknown";
    }
    if (len == 3 && d(0) == 0x01 && d(1) == 0x00 && d(2) == 0x00)
        return "ReadVersion";
    if (len == 3 + kBlockSize && d(0) == 0xC2)
        return "WriteBlock";
    if (len == 3 && d(0) == 0xC2)
        return "EndBlocks";
    if (len == 1 && d(0) == 0xC0)
        return "Finish";
    return "Unknown";
}

std::string VarnexReader::Execute(const std::string &command, const std::string &data) {
    if (command == "GetInfo") {
        std::string identity(kIdentityLength, '\0');
        identity[6] = static_cast<char>(config_.fwMinor);
        identity[7] = static_cast<char>(config_.fwMajor);
        identity.replace(kPsnOffset, kPsnLength, Padded(config_.psn, kPsnLength));
        identity.replace(kNameOffset, kNameLength, Padded(config_.name, kNameLength));
        // In loader mode the identity block carries three extra bytes, 107 in all.
        if (config_.loaderMode)
            identity += "RKT";
        return Reply(kStatusOk, identity);
    }
    if (command == "ActivateCard") {
        if (!card_.present)
            return Reply(kStatusRefused);
        return Reply(kStatusOk, std::string{"\x00\x44\x00", 3} + Bytes(card_.uid));
    }
    if (command == "DeactivateCard")
        return Reply(kStatusOk);
    if (command == "GetUid" || command == "ReadPage" || command == "WritePage" || command == "Apdu")
        return Reply(kStatusOk, Apdu(command, data.substr(2)));
    if (command == "ReadVersion")
        return Reply(kStatusOk,
                     std::string(config_.hardwareVersion.begin(), config_.hardwareVersion.end()));
    if (command == "EnterDownload") {
        config_.loaderMode = true;
        download_ = {};
        return Reply(kStatusOk);
    }
    if (command == "WriteBlock")
        return WriteBlock(data);
    if (command == "EndBlocks") {
        // Records the 16-bit little-endian value from DATA bytes 1 and 2, which Finish compares
        // with the number of blocks taken.
        download_.endBlocks = static_cast<std::uint16_t>(U8(data[1]) | U8(data[2]) << 8);
        return Reply(kStatusOk);
    }
    if (command == "Finish")
        return Finish();
    // Unknown gets status 01.
    return Reply(kStatusRefused);
}

// APDU replies end with the status word; the card answers only when present.
std::string VarnexReader::Apdu(const std::string &command, const std::string &apdu) {
    if (!card_.present)
        return kSwNoCard;
    if (command == "GetUid") {
        std::string uid = Bytes(card_.uid);
        // This firmware hands an 8-byte UID over least significant byte first.
        if (uid.size() == 8)
            std::reverse(uid.begin(), uid.end());
        return uid + kSwOk;
    }
    // The page number and length are APDU bytes 3 and 4; an APDU shorter than 5 bytes is refused.
    if (apdu.size() < 5)
        return kSwWrongParameters;
    std::size_t page = U8(apdu[3]);
    std::size_t count = U8(apdu[4]);
    if (command == "ReadPage") {
        if (page >= UltralightCard::kPageCount)
            return kSwWrongParameters;
        // Read may return fewer than count bytes on the first read after shortFirstRead is set; a
        // count of 0 returns only the status word.
        return Bytes(card_.Read(page, count)) + kSwOk;
    }
    if (command == "WritePage") {
        // Only pages 4 to 15 take a write, and only with exactly 4 data bytes after the 5-byte
        // APDU header.
        if (page < 4 || page >= UltralightCard::kPageCount || count != UltralightCard::kPageSize ||
            apdu.size() != 5 + UltralightCard::kPageSize)
            return kSwWrongParameters;
        if (!card_.writable)
            return kSwWriteFailed;
        std::array<std::uint8_t, UltralightCard::kPageSize> bytes{};
        std::transform(apdu.begin() + 5, apdu.end(), bytes.begin(), U8);
        card_.SetPage(page, bytes);
        return kSwOk;
    }
    return kSwUnknownInstruction;
}

std::string VarnexReader::WriteBlock(const std::string &data) {
    // Little-endian block index from DATA bytes 1 and 2; each attempt is logged in blocks, whether
    // accepted or not.
    std::uint16_t index = static_cast<std::uint16_t>(U8(data[1]) | U8(data[2]) << 8);
    download_.blocks.push_back(index);
    // A block must be the next one expected: with two blocks (512 bytes) accepted the index must
    // be 2; any other index counts as refused and leaves the image as it is.
    if (index != download_.image.size() / kBlockSize) {
        ++download_.refused;
        return Reply(kStatusBadIndex);
    }
    download_.image += data.substr(3);
    return Reply(kStatusOk);
}

std::string VarnexReader::Finish() {
    std::size_t count = download_.image.size() / kBlockSize;
    // Accepts only a non-empty image with no refusal since the download started and an EndBlocks
    // value one more than the block count; e.g. 3 blocks need EndBlocks 4.
    bool complete = count > 0 && download_.refused == 0 && download_.endBlocks &&
                    *download_.endBlocks == count + 1;
    if (!complete)
        return Reply(kStatusRefused);
    download_.finished = true;
    // The new firmware starts.
    config_.loaderMode = false;
    return Reply(kStatusOk);
}

void VarnexReader::SetStatus(std::string &frame, std::uint8_t status) const {
    // Overwrites the first DATA byte and recomputes DCS so the frame stays consistent; a frame
    // shorter than 7 bytes has no room for both and is left alone.
    if (frame.size() < kHeaderSize + 2)
        return;
    frame[kHeaderSize] = static_cast<char>(status);
    frame.back() = static_cast<char>(Checksum(frame, kHeaderSize, frame.size() - 1));
}

void VarnexReader::CorruptChecksum(std::string &frame) const {
    // Adds one to LCS so the header no longer sums to 0; DCS is left as it was.
    if (frame.size() >= kHeaderSize)
        frame[4] = static_cast<char>(U8(frame[4]) + 1);
}

} // namespace serialsim
