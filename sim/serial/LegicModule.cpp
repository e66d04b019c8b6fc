/*
 * Simulates a LEGIC module's binary protocol. Feed collects bytes in frame_ until LEN says the
 * frame is whole, checks its CRC with LegicCrc and passes it to Execute. Execute matches the
 * command and its exact data, records output values and builds the reply through Reply and
 * AppendCrc, returning it as an Answer for the base class to deliver. SetStatus and
 * CorruptChecksum rewrite a finished reply frame for scripted faults.
 */
#include "sim/serial/LegicModule.h"

#include <algorithm>
#include <utility>

namespace serialsim {

// Command:  LEN | CMD | DATA (LEN - 3) | CRC hi | CRC lo
// Reply:    LEN | CMD echo | STATUS | DATA (LEN - 4) | CRC hi | CRC lo
//
// LEN counts the bytes after it; the CRC covers LEN through the last DATA
// byte.

namespace {

// Shortest frame: CMD and the CRC. The longest the module takes in is far
// below what a signed LEN allows.
constexpr std::size_t kMinLength = 3;
// Feed does not wait for a frame whose LEN lies outside kMinLength..kMaxLength; it drops that
// first byte at once.
constexpr std::size_t kMaxLength = 0x40;

constexpr std::uint8_t kStatusOk = 0x00;
constexpr std::uint8_t kStatusUnknown = 0x01;

std::uint8_t U8(char c) {
    return static_cast<std::uint8_t>(c);
}

// The high CRC byte goes first, the order Feed checks.
void AppendCrc(std::string &frame) {
    std::uint16_t crc = LegicCrc(frame);
    frame += static_cast<char>(crc >> 8);
    frame += static_cast<char>(crc & 0xFF);
}

// LEN is the data size plus 4, for the CMD echo, STATUS and two CRC bytes; with no data LEN is 4
// and the frame is 5 bytes.
std::string Reply(std::uint8_t command, std::uint8_t status, const std::string &data = {}) {
    std::string frame{static_cast<char>(data.size() + 4), static_cast<char>(command),
                      static_cast<char>(status)};
    frame += data;
    AppendCrc(frame);
    return frame;
}

} // namespace

// Reflected CRC-16: polynomial 0x8408, start value 0xFFFF, no final inversion; each byte is XORed
// into the low end and shifted out bit by bit.
std::uint16_t LegicCrc(std::string_view bytes) {
    std::uint16_t crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= U8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

LegicModule::LegicModule(const std::filesystem::path &link, unsigned baudRate, LegicConfig config)
    : SimulatedReader(link, baudRate), config_(config) {}

LegicModule::LegicModule(std::unique_ptr<SerialLine> line, unsigned baudRate, LegicConfig config)
    : SimulatedReader(std::move(line), baudRate), config_(config) {}

LegicConfig LegicModule::Config() const {
    std::lock_guard lock(mu_);
    return config_;
}

void LegicModule::SetConfig(LegicConfig config) {
    std::lock_guard lock(mu_);
    config_ = config;
}

std::optional<std::uint8_t> LegicModule::Outputs() const {
    std::lock_guard lock(mu_);
    return outputs_;
}

std::optional<std::uint8_t> LegicModule::OutputsEx() const {
    std::lock_guard lock(mu_);
    return outputsEx_;
}

std::vector<std::string> LegicModule::KnownCommands() const {
    return {"GetInfo",    "GetOutputConfig", "SetOutputs", "SetOutputsEx",
            "DetectCard", "GetUid",          "Unknown"};
}

std::optional<Answer> LegicModule::Feed(std::uint8_t byte) {
    frame_ += static_cast<char>(byte);
    // A whole frame is LEN plus LEN bytes, so len + 1 bytes must be present; LEN 3 means CMD and
    // two CRC bytes, 4 bytes in all.
    std::size_t len = U8(frame_[0]);
    bool valid = len >= kMinLength && len <= kMaxLength;
    if (valid && frame_.size() < len + 1)
        return std::nullopt;
    if (valid) {
        // The CRC covers the first len - 1 bytes, frame_[0] through frame_[len - 2]; the two after
        // them are the CRC itself.
        std::uint16_t crc = LegicCrc(std::string_view(frame_).substr(0, len - 1));
        valid = U8(frame_[len - 1]) == (crc >> 8) && U8(frame_[len]) == (crc & 0xFF);
    }
    if (valid) {
        Answer answer = Execute();
        frame_.clear();
        return answer;
    }
    // A module discards what fails its CRC and looks for a frame further on.
    std::string rest = frame_.substr(1);
    frame_.clear();
    std::optional<Answer> answer;
    // Re-feeding every byte after the first lets a frame start anywhere inside the rejected bytes;
    // of several answers found this way only the last is returned.
    for (char c : rest)
        if (auto a = Feed(U8(c)))
            answer = std::move(a);
    return answer;
}

Answer LegicModule::Execute() {
    Answer answer;
    answer.bytes = frame_;
    std::uint8_t command = U8(frame_[1]);
    // The frame is len + 1 bytes, so the data is the len - 3 bytes from index 2, between CMD and
    // the CRC.
    std::string data = frame_.substr(2, frame_.size() - 4);
    // Matches the command code and the whole data exactly, not as a prefix: extra or missing data
    // bytes send the frame to Unknown.
    auto is = [&](std::uint8_t code, std::string_view expected) {
        return command == code && data.compare(0, std::string::npos, expected) == 0;
    };
    std::string reply;
    // GetInfo data: 00 09, type, hardware, three zero bytes and the four firmware bytes, eleven
    // bytes in all.
    if (is(0x0A, std::string_view("\x00", 1))) {
        answer.command = "GetInfo";
        std::string info{
            0x00, 0x09, static_cast<char>(config_.type), static_cast<char>(config_.hardware), 0x00,
            0x00, 0x00};
        for (std::uint8_t b : config_.firmware)
            info += static_cast<char>(b);
        reply = Reply(command, kStatusOk, info);
    } else if (is(0x0C, "")) {
        answer.command = "GetOutputConfig";
        reply = Reply(command, kStatusOk,
                      {static_cast<char>(config_.outputConfig[0]),
                       static_cast<char>(config_.outputConfig[1]), 0x00});
    } else if (command == 0x0B && data.size() == 2 && U8(data[0]) == 0x07) {
        answer.command = "SetOutputs";
        // Only the byte after the 07 selector is kept; Outputs reports it.
        outputs_ = U8(data[1]);
        reply = Reply(command, kStatusOk);
    } else if (command == 0x09 && data.size() == 4 && data.compare(0, 3, "\x01\x02\x07") == 0) {
        answer.command = "SetOutputsEx";
        outputsEx_ = U8(data[3]);
        reply = Reply(command, kStatusOk);
    } else if (is(0x00, "\x02")) {
        answer.command = "DetectCard";
        reply = Reply(command, kStatusOk, std::string(1, card_.present ? 0x00 : 0x01));
    } else if (is(0x01, "\x02")) {
        answer.command = "GetUid";
        if (!card_.present) {
            reply = Reply(command, kStatusOk, std::string(1, 0x00));
        } else {
            // The stored UID goes out in reverse byte order, after 01 and its length.
            std::string uid(card_.uid.rbegin(), card_.uid.rend());
            reply = Reply(command, kStatusOk,
                          std::string{0x01, static_cast<char>(card_.uid.size())} + uid);
        }
    } else {
        answer.command = "Unknown";
        reply = Reply(command, kStatusUnknown);
    }
    answer.frames.push_back({Role::Reply, std::move(reply)});
    return answer;
}

void LegicModule::SetStatus(std::string &frame, std::uint8_t status) const {
    // A frame under 5 bytes has no STATUS byte before its CRC and is left alone.
    if (frame.size() < 5)
        return;
    frame[2] = static_cast<char>(status);
    // The old CRC is stripped and recomputed, so the frame with its new STATUS still passes the
    // check.
    frame.resize(frame.size() - 2);
    AppendCrc(frame);
}

void LegicModule::CorruptChecksum(std::string &frame) const {
    // Inverting the low CRC byte makes a mismatch whatever its value.
    if (frame.size() >= 2)
        frame.back() = static_cast<char>(~U8(frame.back()));
}

} // namespace serialsim
