// What the player makes audible is what the source holds: SDL's disk driver
// records what goes to the device, and the recording is compared with what
// the ffmpeg program decodes from the same source in the device's format.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "player/mixer.h"
#include "player/player.h"
#include "support/disk_audio.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using player::TAVPlayer;

namespace {

class HeardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
    heard_ = dir_ + "/heard.raw";
    setenv("SDL_DISKAUDIOFILE", heard_.c_str(), 1);  // read when the device opens
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Plays `url` for `seconds`, or to its end when that comes first; returns
  // the rate the device played at.
  int Play(TAVPlayer& p, const std::string& url, std::chrono::milliseconds limit) {
    bool finished = false;
    p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
    p.OpenMovie(url, false, true);
    const int rate = player::MixerChannel::DeviceRate();
    PumpUntil([&] { return finished; }, limit);
    PumpFor(300ms);  // the last buffers leave the device
    p.CloseMovie();
    return rate;
  }

  // Non-repeating sound (noise), so every stretch of it is found in one place.
  std::string Noise(double seconds) {
    const std::string path = dir_ + "/noise.wav";
    fixtures::Ffmpeg("-f lavfi -i anoisesrc=color=pink:sample_rate=44100:amplitude=0.5:duration=" +
                     std::to_string(seconds) + " -ac 2 " + ShellQuote(path));
    return path;
  }

  std::string dir_;
  std::string heard_;
};

// Normalised correlation of the recording's `frames` from `first` with the
// reference `offset` frames further on.
double CorrelationAt(const Pcm& rec, const Pcm& ref, size_t first, size_t frames, int64_t offset) {
  double sum = 0, a2 = 0, b2 = 0;
  for (size_t f = first; f < first + frames; ++f) {
    const int64_t g = static_cast<int64_t>(f) + offset;
    if (f >= rec.Frames() || g < 0 || g >= static_cast<int64_t>(ref.Frames())) return 0;
    for (int c = 0; c < rec.channels; ++c) {
      const double a = rec.At(f, c), b = ref.At(static_cast<size_t>(g), c);
      sum += a * b, a2 += a * a, b2 += b * b;
    }
  }
  return a2 > 0 && b2 > 0 ? sum / std::sqrt(a2 * b2) : 0;
}

}  // namespace

TEST_F(HeardTest, FilesSoundAsFfmpegDecodesThem) {
  struct Case {
    std::string name;
    std::string path;
  };
  for (const Case& c : {Case{"22050 Hz mono speech WAV", fixtures::SpeechWav()},
                        Case{"48 kHz stereo AAC", fixtures::StereoAac()}, Case{"MP3", fixtures::SpeechMp3()}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(heard_);
    TAVPlayer p;
    const int rate = Play(p, c.path, 15s);
    ASSERT_GT(rate, 0);
    const Pcm heard = ReadRecording(heard_, rate);
    const Pcm reference = DecodeReference(c.path, rate, 2);
    if (c.path == fixtures::StereoAac()) {
      // A steady tone aligns anywhere: check each side's tone and level instead.
      const size_t first = *FirstSound(heard) + rate / 2;
      EXPECT_NEAR(DominantFrequency(heard, 0, first, rate), fixtures::kLeftTone, 3);
      EXPECT_NEAR(DominantFrequency(heard, 1, first, rate), fixtures::kRightTone, 3);
      EXPECT_NEAR(Levels(heard, first, rate)[0].rms / Levels(reference, rate, rate)[0].rms, 1.0, 0.02);
      const double played = (*EndOfSound(heard) - *FirstSound(heard)) / double(rate);
      EXPECT_NEAR(played, reference.Seconds(), 0.1);
      continue;
    }
    ExpectSoundOf(heard, reference);
  }
}

TEST_F(HeardTest, ALiveStreamSoundsAsItsSegments) {
  GrowingHls live(Noise(10), dir_, 1, 3);
  TAVPlayer p;
  const int rate = Play(p, live.Url(), 4s);
  const Pcm heard = ReadRecording(heard_, rate);
  // Once every segment is out the playlist is complete: ffmpeg decodes all of it.
  ASSERT_TRUE(PumpUntil([&] { return live.Server().Requests() > 0; }, 1s));
  std::this_thread::sleep_for(8s);
  const Pcm reference = DecodeReference(live.Url(), rate, 2);
  ASSERT_GT(reference.Seconds(), 9);
  const Comparison cmp = Compare(heard, reference);
  EXPECT_GE(cmp.correlation, 0.99);
  EXPECT_GT(cmp.seconds, 3);
  // A live stream may have to wait for its next segment; no more than one gap
  // of at most a segment, and nothing played twice or skipped.
  EXPECT_LE(cmp.inserted, 1.0);
  EXPECT_LE(cmp.removed, 0.0);
}

// Writing Position resumes the sound at the target.
TEST_F(HeardTest, ASeekResumesAtTheTarget) {
  const std::string noise = Noise(10);
  TAVPlayer p;
  bool finished = false;
  p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
  p.OpenMovie(noise, false, true);
  const int rate = player::MixerChannel::DeviceRate();
  PumpFor(1000ms);
  p.SetPosition(6.0);
  PumpFor(1200ms);
  EXPECT_NEAR(p.Position(), 7.2, 0.3);
  p.CloseMovie();
  EXPECT_FALSE(finished);

  const Pcm heard = ReadRecording(heard_, rate);
  const Pcm reference = DecodeReference(noise, rate, 2);
  // The last sound before the close says where playing had got to; follow it
  // back to where it began after the seek.
  const size_t end = *EndOfSound(heard);
  const size_t excerptFrames = rate * 3 / 10;
  const Match match = FindExcerpt(reference, heard.Slice(end - rate / 2, excerptFrames));
  ASSERT_GT(match.correlation, 0.99);
  const int64_t offset = match.position - static_cast<int64_t>(end - rate / 2);
  const size_t step = rate / 100;  // 10 ms
  size_t start = end - rate / 2;
  while (start >= step && CorrelationAt(heard, reference, start - step, step, offset) > 0.95) start -= step;
  const double resumedAt = static_cast<double>(start + offset) / rate;
  EXPECT_NEAR(resumedAt, 6.0, 0.05);
  // And before the seek the file played from its start.
  const size_t first = *FirstSound(heard);
  EXPECT_GT(CorrelationAt(heard, reference, first, rate / 2, -static_cast<int64_t>(first)), 0.99);
}
