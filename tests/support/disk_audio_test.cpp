// The audio checks on signals whose answer is known: the test speech and
// seeded noise cut, shifted, gapped and scaled on purpose, and the tone
// fixture for levels and frequencies.
#include "support/disk_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <random>

#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

Pcm Silence(const Pcm& like, double seconds) {
  return {like.rate, like.channels, std::vector<int16_t>(like.FrameAt(seconds) * like.channels, 0)};
}

Pcm Joined(std::initializer_list<Pcm> parts) {
  Pcm joined{parts.begin()->rate, parts.begin()->channels, {}};
  for (const Pcm& p : parts) joined.samples.insert(joined.samples.end(), p.samples.begin(), p.samples.end());
  return joined;
}

Pcm Scaled(Pcm pcm, double gain) {
  for (int16_t& s : pcm.samples) s = static_cast<int16_t>(std::lround(s * gain));
  return pcm;
}

// Seeded white noise at a quarter of full scale, different on each channel.
Pcm Noise(int rate, int channels, double seconds) {
  std::mt19937 random(7);
  std::normal_distribution<double> sample(0, 8192);
  Pcm pcm{rate, channels, std::vector<int16_t>(static_cast<size_t>(seconds * rate) * channels)};
  for (int16_t& s : pcm.samples) s = static_cast<int16_t>(std::clamp(sample(random), -32768.0, 32767.0));
  return pcm;
}

// The test speech as a player would hand it to a 48 kHz stereo device.
const Pcm& Speech() {
  static const Pcm speech = DecodeReference(TestDataPath("speech.wav"), 48000, 2);
  return speech;
}

TEST(DiskAudioTest, ReferenceIsWhatTheFfmpegProgramDecodes) {
  // The test speech is 16 kHz mono already: decoding changes no sample.
  const Pcm pcm = DecodeReference(TestDataPath("speech.wav"), 16000, 1);
  const std::vector<float> expected = SpeechSamples();
  ASSERT_EQ(pcm.Frames(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(pcm.samples[i], std::lround(expected[i] * 32768)) << i;

  EXPECT_EQ(Speech().rate, 48000);
  EXPECT_EQ(Speech().channels, 2);
  EXPECT_NEAR(Speech().Seconds(), pcm.Seconds(), 0.01);
  // Options between input and output pick what is decoded.
  EXPECT_NEAR(DecodeReference(TestDataPath("speech.wav"), 48000, 2, "-ss 1 -t 2").Seconds(), 2.0, 0.01);
}

TEST(DiskAudioTest, RecordingIsReadAsInterleavedLittleEndianFrames) {
  const std::string path = TempDir() + ".raw";
  // Two stereo frames and half a frame that the recording stopped in.
  WriteFile(path, {'\x01', '\x00', '\xff', '\xff', '\x00', '\x80', '\xff', '\x7f', '\x05', '\x00'});
  const Pcm pcm = ReadRecording(path, 44100, 2);
  EXPECT_EQ(pcm.Frames(), 2u);
  EXPECT_EQ(pcm.samples, (std::vector<int16_t>{1, -1, -32768, 32767}));
  EXPECT_EQ(pcm.Channel(1).samples, (std::vector<int16_t>{-1, 32767}));
  EXPECT_EQ(pcm.Slice(1, 5).samples, (std::vector<int16_t>{-32768, 32767}));
  // Ranges past the end are cut to what there is.
  EXPECT_TRUE(pcm.Slice(7, 1).samples.empty());
  EXPECT_TRUE(IsSilent(pcm, 7, 3));
  EXPECT_EQ(Levels(pcm, 1, 9)[1].peak, 32767 / 32768.0);
}

TEST(DiskAudioTest, AlignFindsWhereTheRecordingJoinsTheReference) {
  const Pcm minutes = Noise(48000, 2, 180);
  const Pcm speech44 = DecodeReference(TestDataPath("speech.wav"), 44100, 2);
  struct Case {
    const char* what;
    const Pcm& reference;
    double lead;    // seconds of silence the recording starts with
    double from;    // where in the reference it starts playing
    double length;  // how much it plays
  };
  const Case cases[] = {
      {"a file played from its start", Speech(), 0.5, 0, 10},
      {"a live stream joined late", Speech(), 0.75, 1.3, 10},
      {"a short excerpt, at 44.1 kHz", speech44, 0.2, 2.0, 1.5},
      {"the middle of three minutes", minutes, 1.0, 100.0, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pcm& ref = c.reference;
    const size_t from = ref.FrameAt(c.from);
    const Pcm recording = Joined({Silence(ref, c.lead), ref.Slice(from, ref.FrameAt(c.length)), Silence(ref, 0.3)});
    CompareOptions options;
    options.alignment = Align(recording, ref);
    const Alignment& alignment = *options.alignment;
    const Comparison comparison = Compare(recording, ref, options);
    EXPECT_EQ(alignment.offset, static_cast<int64_t>(from) - static_cast<int64_t>(ref.FrameAt(c.lead)));
    EXPECT_GT(alignment.correlation, 0.999);
    EXPECT_GT(comparison.correlation, 0.999);
    EXPECT_EQ(comparison.maxJump, 0);
    EXPECT_EQ(comparison.unmatched, 0);
    EXPECT_GT(comparison.matched, 0);
    // The range compared is what played, silence at either end aside.
    EXPECT_LE(comparison.seconds, std::min(c.length, ref.Seconds() - c.from) + 1e-9);
    EXPECT_GT(comparison.seconds, std::min(c.length, ref.Seconds() - c.from) - 0.5);
  }
}

TEST(DiskAudioTest, FindExcerptPlacesAnExcerptOfTheSignal) {
  const Pcm& speech = Speech();
  const Match match = FindExcerpt(speech, speech.Slice(speech.FrameAt(2.5), speech.FrameAt(0.5)));
  EXPECT_EQ(match.position, static_cast<int64_t>(speech.FrameAt(2.5)));
  EXPECT_GT(match.correlation, 0.9999);
}

TEST(DiskAudioTest, GapsAndRepetitionsShowAsJumpsOfTheLocalOffset) {
  const Pcm& ref = Speech();
  const size_t at = ref.FrameAt(2.0), block = ref.FrameAt(0.05);
  const Pcm head = ref.Slice(0, at), tail = ref.Slice(at, SIZE_MAX);
  struct Case {
    const char* what;
    Pcm played;
    double inserted;
    double removed;
  };
  const Case cases[] = {
      {"nothing changed", Joined({head, tail}), 0, 0},
      {"50 ms of silence inserted", Joined({head, Silence(ref, 0.05), tail}), 0.05, 0},
      {"50 ms played twice", Joined({head, ref.Slice(at - block, block), tail}), 0.05, 0},
      {"50 ms skipped", Joined({head, ref.Slice(at + block, SIZE_MAX)}), 0, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Comparison comparison = Compare(Joined({Silence(ref, 0.4), c.played}), ref);
    EXPECT_NEAR(comparison.inserted, c.inserted, 0.002);
    EXPECT_NEAR(comparison.removed, c.removed, 0.002);
    EXPECT_NEAR(comparison.maxJump, c.inserted + c.removed, 0.002);
    // The offset holds until the edit and is off by it after.
    EXPECT_NEAR(comparison.drift, c.inserted + c.removed, 0.002);
    if (c.inserted + c.removed == 0) EXPECT_GT(comparison.correlation, 0.9999);
    else EXPECT_LT(comparison.correlation, 0.9);
  }
}

TEST(DiskAudioTest, ASlowerClockDriftsWithoutJumps) {
  // The speech stretched by 0.5%, as a clock correction would: the offset
  // moves a little from window to window, never by a jump. Windows this short
  // keep the stretch within each small.
  const Pcm& ref = Speech();
  Pcm stretched = DecodeReference(TestDataPath("speech.wav"), 48240, 2);
  stretched.rate = 48000;
  CompareOptions options;
  options.windowSeconds = 0.01;
  const Comparison comparison = Compare(Joined({Silence(ref, 0.2), stretched}), ref, options);
  EXPECT_EQ(comparison.inserted, 0);
  EXPECT_EQ(comparison.removed, 0);
  EXPECT_LT(comparison.maxJump, 0.003);
  EXPECT_GT(comparison.drift, 0.01);
  EXPECT_GT(comparison.matched, 5 * comparison.unmatched);
  // The reference advances 200 frames for every 201 recorded.
  std::vector<WindowMatch> matched;
  for (const WindowMatch& w : comparison.windows)
    if (w.matched) matched.push_back(w);
  ASSERT_GE(matched.size(), 2u);
  const double slope = static_cast<double>(matched.back().offset - matched.front().offset) /
                       static_cast<double>(matched.back().frame - matched.front().frame);
  EXPECT_NEAR(slope, -1.0 / 201, 0.0005);
}

TEST(DiskAudioTest, CorrelationIgnoresVolumeWhichLevelsShow) {
  const Pcm& ref = Speech();
  const Pcm half = Scaled(ref, 0.5);
  const Comparison same = Compare(ref, ref), quieter = Compare(half, ref);
  EXPECT_GT(same.correlation, 0.99999);
  EXPECT_GT(quieter.correlation, 0.9999);
  EXPECT_EQ(quieter.offset, 0);
  EXPECT_EQ(quieter.unmatched, 0);
  const std::vector<Level> full = Levels(ref), halved = Levels(half);
  ASSERT_EQ(halved.size(), 2u);
  for (int c = 0; c < 2; ++c) {
    EXPECT_NEAR(halved[c].rms / full[c].rms, 0.5, 0.005);
    EXPECT_NEAR(halved[c].peak / full[c].peak, 0.5, 0.005);
  }
}

TEST(DiskAudioTest, LevelsSilenceAndFrequenciesOfEachChannel) {
  const Pcm tones = DecodeReference(fixtures::StereoAac(), 48000, 2);
  const Pcm recording = Joined({Silence(tones, 0.5), tones, Silence(tones, 0.25)});
  const size_t start = tones.FrameAt(0.5);
  EXPECT_EQ(FirstSound(recording), start + FirstSound(tones).value());
  EXPECT_EQ(EndOfSound(recording), start + EndOfSound(tones).value());
  EXPECT_TRUE(IsSilent(recording, 0, start));
  EXPECT_FALSE(IsSilent(recording, 0, start + tones.FrameAt(0.1)));
  EXPECT_TRUE(IsSilent(recording, start + tones.Frames(), SIZE_MAX, 16));
  EXPECT_FALSE(FirstSound(Silence(tones, 1)));

  // ffmpeg's sine source is at 1/8 of full scale: peak 0.125, RMS 0.125/sqrt(2).
  const std::vector<Level> levels = Levels(recording, start + tones.FrameAt(1), tones.FrameAt(4));
  for (const Level& level : levels) {
    EXPECT_NEAR(level.peak, 0.125, 0.01);
    EXPECT_NEAR(level.rms, 0.125 / std::sqrt(2.0), 0.005);
  }
  const size_t middle = start + tones.FrameAt(2);
  EXPECT_NEAR(DominantFrequency(recording, 0, middle, tones.FrameAt(1)), fixtures::kLeftTone, 2);
  EXPECT_NEAR(DominantFrequency(recording, 1, middle, tones.FrameAt(1)), fixtures::kRightTone, 2);
}

}  // namespace
