#include "panel/Beep.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Wave {
    unsigned rate = 0, channels = 0, bits = 0;
    std::vector<std::int16_t> samples;
};

std::uint32_t Le32(const std::string &b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// RIFF chunks; the data chunk's length may still be a placeholder, so it is
// read to the end of the file.
bool ParseWave(const std::string &bytes, Wave &wave) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t length = Le32(bytes, at + 4);
        if (id == "fmt " && at + 24 <= bytes.size()) {
            wave.channels = std::uint8_t(bytes[at + 10]) | std::uint8_t(bytes[at + 11]) << 8;
            wave.rate = Le32(bytes, at + 12);
            wave.bits = std::uint8_t(bytes[at + 22]) | std::uint8_t(bytes[at + 23]) << 8;
        } else if (id == "data") {
            const std::size_t n = (bytes.size() - at - 8) / 2;
            wave.samples.resize(n);
            std::memcpy(wave.samples.data(), bytes.data() + at + 8, n * 2);
            return true;
        }
        at += 8 + length + (length & 1);
    }
    return false;
}

struct Stretch {
    bool tone;
    double ms;
    double hz; // tones only
};

// Splits the stream into tone and silence: silence is a stretch of at least
// 1 ms of zero samples; a sine at 2200 Hz touches zero only for single
// samples, so everything else is tone.
std::vector<Stretch> Measure(const Wave &w) {
    const std::size_t quiet = w.rate / 1000;
    std::vector<Stretch> runs;
    auto add = [&](bool tone, std::size_t from, std::size_t to, std::size_t crossings) {
        const double seconds = double(to - from) / w.rate;
        runs.push_back({tone, seconds * 1000, tone ? crossings / 2.0 / seconds : 0});
    };
    std::size_t toneStart = 0, crossings = 0;
    for (std::size_t i = 0; i < w.samples.size();) {
        std::size_t zeros = i;
        while (zeros < w.samples.size() && w.samples[zeros] == 0)
            ++zeros;
        if (zeros - i >= quiet) {
            if (i > toneStart)
                add(true, toneStart, i, crossings);
            add(false, i, zeros, 0);
            toneStart = zeros;
            crossings = 0;
            i = zeros;
            continue;
        }
        if (i > toneStart && (w.samples[i - 1] < 0) != (w.samples[i] < 0))
            ++crossings;
        ++i;
    }
    if (w.samples.size() > toneStart)
        add(true, toneStart, w.samples.size(), crossings);
    return runs;
}

class BeepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wav_ = dir_ / "beep.wav";
        device_ = "file:FILE=" + wav_.string() + ",FORMAT=wav";
        setenv(kBeepDeviceVariable, device_.c_str(), 1);
    }
    void TearDown() override { unsetenv(kBeepDeviceVariable); }

    // Plays one pattern and returns what the device recorded, checking on the
    // way that the call lasted at least the pattern's length.
    Wave Record(BeepPattern pattern) {
        const auto start = std::chrono::steady_clock::now();
        Beep(pattern);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, BeepLength(pattern));
        Wave wave;
        EXPECT_TRUE(ParseWave(testsupport::ReadFile(wav_), wave))
            << testsupport::Hex(testsupport::ReadFile(wav_).substr(0, 64));
        EXPECT_EQ(wave.channels, 1u);
        EXPECT_EQ(wave.bits, 16u);
        EXPECT_EQ(wave.rate, kBeepSampleRate);
        return wave;
    }

    testsupport::TempDir dir_{"beep"};
    std::filesystem::path wav_;
    std::string device_;
};

TEST_F(BeepTest, PatternsSoundAsTonesAndPausesOfTheirLength) {
    struct Case {
        BeepPattern pattern;
        std::vector<Stretch> expected; // hz of 0 for silence
    } cases[] = {
        {BeepPattern::Pass, {{true, 200, 2200}}},
        {BeepPattern::Fail, {{true, 100, 2200}, {false, 100, 0}, {true, 100, 2200}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern == BeepPattern::Pass ? "PASS" : "FAIL");
        const std::vector<Stretch> runs = Measure(Record(c.pattern));
        ASSERT_EQ(runs.size(), c.expected.size());
        for (std::size_t k = 0; k < runs.size(); ++k) {
            EXPECT_EQ(runs[k].tone, c.expected[k].tone) << k;
            // Within one sample period of the tone: the sine's last half wave
            // may end on a near-zero sample.
            EXPECT_NEAR(runs[k].ms, c.expected[k].ms, 0.5) << k;
            EXPECT_NEAR(runs[k].hz, c.expected[k].hz, 20) << k;
        }
    }
}

TEST_F(BeepTest, EachCallIsOneStream) {
    Record(BeepPattern::Fail);
    const Wave second = Record(BeepPattern::Pass);
    EXPECT_NEAR(double(second.samples.size()) / second.rate * 1000, 200, 0.5);
}

TEST_F(BeepTest, NoSoundDeviceStillLastsThePattern) {
    setenv(kBeepDeviceVariable, "hw:CARD=NoSuchCard", 1);
    for (BeepPattern pattern : {BeepPattern::Pass, BeepPattern::Fail}) {
        const auto start = std::chrono::steady_clock::now();
        Beep(pattern);
        EXPECT_GE(std::chrono::steady_clock::now() - start, BeepLength(pattern));
    }
}

} // namespace
