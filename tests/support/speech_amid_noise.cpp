/*
 * Builds, once per process, a 16 kHz mono test signal by running ffmpeg and espeak-ng and splicing
 * their renders in order: noise, the first sentence, chords, the second sentence, noise, then
 * chords again. Make records where each sentence starts and ends, in seconds, while it
 * concatenates. It writes the result as a WAV through ffmpeg and also keeps it as float samples,
 * and SpeechAmidNoise caches it in a function-local static. PinkNoise renders the same seeded
 * noise on its own, and ExpectSegmentsOnlyInSpeech checks detector output against the recorded
 * stretches.
 */
#include "speech_amid_noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "media_fixtures.h"
#include "test_support.h"

namespace testing_support {

namespace {

constexpr int kRate = 16000;
constexpr double kNoiseSeconds = 5, kChordSeconds = 5;

std::vector<int16_t> ReadPcm(const std::string& path) {
  const std::vector<char> bytes = ReadFile(path);
  // Each sample is two little-endian bytes; an odd trailing byte is dropped.
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return pcm;
}

// `lavfi` graph rendered as 16 kHz mono 16-bit PCM.
std::vector<int16_t> Render(const std::string& dir, const std::string& name, const std::string& inputs) {
  const std::string path = dir + "/" + name + ".raw";
  fixtures::Ffmpeg(inputs + " -ar 16000 -ac 1 -f s16le " + ShellQuote(path));
  return ReadPcm(path);
}

std::vector<int16_t> Noise(const std::string& dir, double seconds) {
  // The fixed seed makes every call produce the same noise, so PinkNoise gives the same noise the
  // signal holds.
  return Render(dir, "noise",
                "-f lavfi -i anoisesrc=color=pink:amplitude=0.5:seed=7:duration=" + std::to_string(seconds));
}

std::vector<int16_t> Speech(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string wav = dir + "/" + name + ".wav";
  CommandOutput(std::string(ESPEAK_PROGRAM) + " -w " + ShellQuote(wav) + " " + ShellQuote(text));
  return Render(dir, name, "-i " + ShellQuote(wav));
}

// Two chords of three sines each (C major, then A minor), faded in and out.
std::vector<int16_t> Chords(const std::string& dir) {
  const double half = kChordSeconds / 2;
  std::string inputs;
  for (double f : {261.63, 329.63, 392.0, 220.0, 261.63, 329.63})
    inputs += "-f lavfi -i sine=frequency=" + std::to_string(f) + ":duration=" + std::to_string(half) + " ";
  // Each half lasts 2.5 s, so the fade out starts at 2.4 s and ends with the half, leaving each
  // chord silent at the join.
  const std::string fade = "afade=t=in:d=0.1,afade=t=out:st=" + std::to_string(half - 0.1) + ":d=0.1";
  return Render(dir, "chords",
                inputs + "-filter_complex \"[0][1][2]amix=inputs=3," + fade + "[c];[3][4][5]amix=inputs=3," + fade +
                    "[m];[c][m]concat=n=2:v=0:a=1,volume=1.2\"");
}

float ToFloat(int16_t sample) { return sample / 32768.0f; }

TSpeechAmidNoise Make() {
  const std::string dir = TempDir() + "-speech-amid-noise";
  std::filesystem::create_directories(dir);
  const std::vector<int16_t> noise = Noise(dir, kNoiseSeconds);
  const std::vector<int16_t> chords = Chords(dir);
  const std::vector<int16_t> first = Speech(dir, "first", "The quick brown fox jumps over the lazy dog.");
  const std::vector<int16_t> second =
      Speech(dir, "second", "Live transcription writes down what is said in the stream.");

  TSpeechAmidNoise signal;
  std::vector<int16_t> pcm;
  for (const std::vector<int16_t>* piece : {&noise, &first, &chords, &second, &noise, &chords}) {
    // The stretch is taken before the insert, so it starts at the current length: after 5 s of
    // noise, which is 80000 samples, the first sentence starts at 80000 / 16000 = 5.0 s.
    if (piece == &first || piece == &second)
      signal.speech.push_back({double(pcm.size()) / kRate, double(pcm.size() + piece->size()) / kRate});
    pcm.insert(pcm.end(), piece->begin(), piece->end());
  }
  const std::string raw = dir + "/signal.raw";
  WriteFile(raw, std::vector<char>(reinterpret_cast<const char*>(pcm.data()),
                                   reinterpret_cast<const char*>(pcm.data() + pcm.size())));
  signal.wav = dir + "/speech-amid-noise.wav";
  fixtures::Ffmpeg("-f s16le -ar 16000 -ac 1 -i " + ShellQuote(raw) + " " + ShellQuote(signal.wav));
  for (int16_t sample : pcm) signal.samples.push_back(ToFloat(sample));
  return signal;
}

}  // namespace

const TSpeechAmidNoise& SpeechAmidNoise() {
  // Built on the first call only; later calls and later tests share the same files and samples.
  static const TSpeechAmidNoise signal = Make();
  return signal;
}

std::vector<float> PinkNoise(double seconds) {
  const std::string dir = TempDir() + "-pink-noise";
  std::filesystem::create_directories(dir);
  std::vector<float> samples;
  for (int16_t sample : Noise(dir, seconds)) samples.push_back(ToFloat(sample));
  std::filesystem::remove_all(dir);
  return samples;
}

void ExpectSegmentsOnlyInSpeech(const TSpeechAmidNoise& signal, const std::vector<TStretch>& segments) {
  constexpr double kTolerance = 0.25;
  // A time counts as inside a stretch when it is within 0.25 s either side: for speech at 5.0 to
  // 8.1 s, a time of 4.8 passes and 4.7 fails.
  auto in = [](const TStretch& speech, double time) {
    return time >= speech.from - kTolerance && time <= speech.to + kTolerance;
  };
  auto inAny = [&](double time) {
    return std::any_of(signal.speech.begin(), signal.speech.end(), [&](const TStretch& s) { return in(s, time); });
  };
  EXPECT_FALSE(segments.empty());
  // The start and the end are checked separately, so a segment may begin in one stretch and end in
  // another.
  for (const TStretch& segment : segments)
    EXPECT_TRUE(inAny(segment.from) && inAny(segment.to)) << "segment " << segment.from << " - " << segment.to;
  // Every stretch needs at least one segment whose start lies in it, so detecting only one of the
  // two sentences fails.
  for (const TStretch& speech : signal.speech)
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [&](const TStretch& s) { return in(speech, s.from); }))
        << "no segment starts in the speech at " << speech.from << " - " << speech.to;
}

std::string VadModelPath() {
  const char* path = std::getenv("PARLIVOX_VAD_MODEL");
  std::error_code error;
  // An unset variable, a missing path and a directory all give an empty string; the error_code
  // overload keeps an unreadable path from throwing.
  return path && std::filesystem::is_regular_file(path, error) ? path : "";
}

}  // namespace testing_support
