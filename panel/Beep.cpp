#include "panel/Beep.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <numbers>

namespace {

struct Segment {
    bool tone;
    int ms;
};

constexpr Segment kPassSegments[] = {{true, 200}};
constexpr Segment kFailSegments[] = {{true, 100}, {false, 100}, {true, 100}};
constexpr double kAmplitude = 0.5 * 32767;
// Enough for the device to start without an underrun, short enough that
// draining does not outlast the pattern by much.
constexpr unsigned kLatencyUs = 50000;

template <typename F> void ForEachSegment(BeepPattern pattern, F f) {
    if (pattern == BeepPattern::Pass)
        for (const Segment &s : kPassSegments)
            f(s);
    else
        for (const Segment &s : kFailSegments)
            f(s);
}

// ALSA prints its own complaints to stderr (no sound card on a build machine);
// the beep is best effort and says nothing.
void SilentAlsaError(const char *, int, const char *, int, const char *, ...) {}

void SilenceAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(SilentAlsaError); });
}

int SetBeepFormat(snd_pcm_t *pcm) {
    return snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                              kBeepSampleRate, 1, kLatencyUs);
}

void Play(const std::vector<std::int16_t> &samples) {
    SilenceAlsa();
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, BeepDevice().c_str(), SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return;
    if (SetBeepFormat(pcm) == 0) {
        std::size_t done = 0;
        while (done < samples.size()) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, samples.size() - done);
            if (n < 0)
                n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
            if (n < 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        snd_pcm_drain(pcm);
    }
    snd_pcm_close(pcm);
}

void SleepUntil(const timespec &deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace

std::string BeepDevice() {
    const char *device = std::getenv(kBeepDeviceVariable);
    return device && *device ? device : "default";
}

std::string BeepDeviceProblem() {
    SilenceAlsa();
    snd_pcm_t *pcm = nullptr;
    int error = snd_pcm_open(&pcm, BeepDevice().c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (error < 0)
        return snd_strerror(error);
    error = SetBeepFormat(pcm);
    snd_pcm_close(pcm);
    return error < 0 ? snd_strerror(error) : "";
}

std::chrono::milliseconds BeepLength(BeepPattern pattern) {
    int ms = 0;
    ForEachSegment(pattern, [&](const Segment &s) { ms += s.ms; });
    return std::chrono::milliseconds(ms);
}

std::vector<std::int16_t> SynthesiseBeep(BeepPattern pattern, unsigned sampleRate) {
    std::vector<std::int16_t> samples;
    ForEachSegment(pattern, [&](const Segment &s) {
        const std::size_t count = static_cast<std::size_t>(sampleRate) * s.ms / 1000;
        // Each tone starts at phase 0 so both FAIL tones sound the same.
        for (std::size_t i = 0; i < count; ++i) {
            const double phase = 2 * std::numbers::pi * kBeepFrequencyHz * i / sampleRate;
            samples.push_back(
                s.tone ? static_cast<std::int16_t>(std::lround(kAmplitude * std::sin(phase)))
                       : std::int16_t{0});
        }
    });
    return samples;
}

void Beep(BeepPattern pattern) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto ms = BeepLength(pattern).count();
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    Play(SynthesiseBeep(pattern, kBeepSampleRate));
    // A file device has no pacing and a missing device plays nothing; the
    // operator's station still pauses for the pattern's length.
    SleepUntil(deadline);
}
