// A signal for voice-activity tests, made with the real tools the first time
// a test process asks for it: espeak-ng speech between stretches of pink noise
// (ffmpeg's anoisesrc) and of chords (ffmpeg's sine sources mixed), 16 kHz
// mono. And the trained VAD model those tests need, which the environment names.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct TStretch {
  double from, to;  // seconds
};

struct TSpeechAmidNoise {
  std::string wav;               // 16-bit WAV
  std::vector<float> samples;    // the same samples as floats
  std::vector<TStretch> speech;  // where the speech lies; noise and chords elsewhere
};

const TSpeechAmidNoise& SpeechAmidNoise();
// The signal's pink noise alone, `seconds` long, as 16 kHz floats.
std::vector<float> PinkNoise(double seconds);
// Expects recognised segments (times in seconds of the signal) only where
// the speech is: each starts and ends within a stretch of speech, give or
// take a quarter second (one that detection joined across the noise between
// two stretches may span it), and each stretch has a segment that starts in it.
void ExpectSegmentsOnlyInSpeech(const TSpeechAmidNoise& signal, const std::vector<TStretch>& segments);

// The trained Silero VAD model named by PARLIVOX_VAD_MODEL; empty when the
// variable names no file. Tests that need it skip with kNoVadModel.
std::string VadModelPath();
inline constexpr const char* kNoVadModel =
    "PARLIVOX_VAD_MODEL names no VAD model file (.ci/run sets it from ../shared/models)";

}  // namespace testing_support
