#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The station's verdict sound: one 200 ms tone for PASS, tone - pause - tone
// of 100 ms each for FAIL, all at 2200 Hz. The pattern is synthesised as one
// PCM stream and played through ALSA: the device "default", or the one named
// by $TAVISTO_BEEP_DEVICE (e.g. file:FILE=beep.wav,FORMAT=wav).

enum class BeepPattern { Pass, Fail };

constexpr unsigned kBeepFrequencyHz = 2200;
constexpr unsigned kBeepSampleRate = 48000;
constexpr char kBeepDeviceVariable[] = "TAVISTO_BEEP_DEVICE";

// The ALSA device the beep goes to: $TAVISTO_BEEP_DEVICE when it names one,
// else "default".
std::string BeepDevice();
// Opens the device and gives it the beep's format without playing anything;
// empty when it takes them, else ALSA's reason.
std::string BeepDeviceProblem();

std::chrono::milliseconds BeepLength(BeepPattern pattern);
// Mono signed 16-bit samples of the whole pattern.
std::vector<std::int16_t> SynthesiseBeep(BeepPattern pattern, unsigned sampleRate);

// Blocks until the pattern has sounded, and for at least its length even when
// there is no sound device to play it on.
void Beep(BeepPattern pattern);
