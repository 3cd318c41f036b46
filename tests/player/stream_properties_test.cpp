// What the player tells about the open container: the streams of each kind,
// programs, metadata, internet radio's ICY data; and switching streams.
#include <gtest/gtest.h>

#include <filesystem>

#include "player/player.h"
#include "support/disk_audio.h"
#include "support/icy_server.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using player::TAVPlayer;

namespace {

// The decoded audio the player hands to the device, as OnAudioBuffer sees it.
struct Tap {
  std::mutex lock;
  std::vector<int16_t> samples;
  void Attach(TAVPlayer& p) {
    p.OnAudioBuffer = [this](TAVPlayer*, void* buffer, int size) {
      std::lock_guard<std::mutex> guard(lock);
      const auto* first = static_cast<const int16_t*>(buffer);
      samples.insert(samples.end(), first, first + size / 2);
    };
  }
  // The dominant tone of the last `seconds` taken.
  double Tone(int rate, double seconds) {
    std::lock_guard<std::mutex> guard(lock);
    Pcm pcm{rate, 2, samples};
    const size_t frames = static_cast<size_t>(seconds * rate);
    if (pcm.Frames() < frames) return 0;
    return DominantFrequency(pcm, 0, pcm.Frames() - frames, frames);
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock);
    samples.clear();
  }
};

}  // namespace

TEST(StreamPropertiesTest, StreamsOfEachKindMetadataAndSwitching) {
  TAVPlayer p;
  Tap tap;
  tap.Attach(p);
  p.SetLoop(true);
  p.OpenMovie(fixtures::TwoLanguagesMkv(), false, true);
  EXPECT_EQ(p.AudioStreamCount(), 2);
  EXPECT_EQ(p.VideoStreamCount(), 1);
  EXPECT_EQ(p.SubtitleStreamCount(), 0);
  ASSERT_EQ(p.AudioStreamProperties().size(), 2u);
  EXPECT_EQ(p.AudioStreamProperties()[0]->CodecName(), "aac");
  EXPECT_EQ(p.AudioStreamProperties()[0]->Metas().Value("language"), "eng");
  EXPECT_EQ(p.AudioStreamProperties()[1]->Metas().Value("language"), "deu");
  EXPECT_EQ(p.VideoStreamProperties()[0]->CodecName(), "mpeg4");
  EXPECT_EQ(p.AudioStreamIndex(), 0);
  // The container's lines first, then the selected audio stream's.
  const platform::StringList meta = p.MetadatasSnapshot();
  ASSERT_GE(meta.Count(), 2);
  EXPECT_EQ(meta[0], "title=A");
  EXPECT_GE(meta.IndexOfName("language"), 1);
  EXPECT_EQ(meta.Value("language"), "eng");
  EXPECT_EQ(p.GetShoutcastMeta(), "");  // a local file has none
  EXPECT_FALSE(p.IsStreamed());

  const int rate = 44100;
  PumpFor(800ms);
  EXPECT_NEAR(tap.Tone(rate, 0.3), fixtures::kEnglishTone, 5);
  p.SetAudioStreamIndex(0);  // the same index: nothing happens
  p.SetAudioStreamIndex(1);
  ASSERT_TRUE(PumpUntil([&] { return p.MetadatasSnapshot().Value("language") == "deu"; }, 3s));
  PumpFor(600ms);
  EXPECT_NEAR(tap.Tone(rate, 0.3), fixtures::kGermanTone, 5);
  // Outside the list: refused, nothing changes.
  EXPECT_THROW(p.SetAudioStreamIndex(2), platform::Exception);
  EXPECT_EQ(p.AudioStreamIndex(), 1);
  // -1: no audio stream until another is chosen.
  p.SetAudioStreamIndex(-1);
  ASSERT_TRUE(PumpUntil([&] { return p.AudioCodecCtx() == nullptr; }, 3s));
  tap.Clear();
  PumpFor(400ms);
  EXPECT_EQ(tap.Tone(rate, 0.1), 0);  // nothing decoded went out
  EXPECT_TRUE(p.Playing());
  p.SetAudioStreamIndex(0);
  ASSERT_TRUE(PumpUntil([&] { return p.AudioCodecCtx() != nullptr; }, 3s));
  PumpFor(600ms);
  EXPECT_NEAR(tap.Tone(rate, 0.3), fixtures::kEnglishTone, 5);
  p.CloseMovie();
  EXPECT_EQ(p.AudioStreamCount(), 0);
  EXPECT_EQ(p.MetadatasSnapshot().Count(), 0);
}

TEST(StreamPropertiesTest, DisabledKindsStayOutOfTheLists) {
  TAVPlayer p;
  p.SetDisableAudio(true);
  p.SetDisableSubtitle(true);
  p.OpenMovie(fixtures::TwoLanguagesMkv(), false, true);
  EXPECT_EQ(p.AudioStreamCount(), 0);
  EXPECT_EQ(p.VideoStreamCount(), 1);
  EXPECT_EQ(p.AudioStreamIndex(), -1);
}

TEST(StreamPropertiesTest, ProgramsSelectTheirStreams) {
  TAVPlayer p;
  Tap tap;
  tap.Attach(p);
  p.SetLoop(true);
  p.OpenMovie(fixtures::TwoProgramsTs(), false, true);
  ASSERT_EQ(p.ProgramCount(), 2);
  EXPECT_EQ(p.GetProgramName(0), "One");
  EXPECT_EQ(p.GetProgramName(1), "Two");
  EXPECT_EQ(p.GetProgramName(2), "");  // outside the range
  EXPECT_EQ(p.AudioStreamCount(), 2);
  const int rate = 44100;
  PumpFor(800ms);
  const double first = tap.Tone(rate, 0.3);
  // Whichever program plays, the other one's tone comes after switching.
  const int other = std::abs(first - fixtures::kFirstProgramTone) < 10 ? 1 : 0;
  const double otherTone = other == 1 ? fixtures::kSecondProgramTone : fixtures::kFirstProgramTone;
  p.SetProgramIndex(other);
  p.SetProgramIndex(7);  // outside the range: ignored
  ASSERT_TRUE(PumpUntil([&] { return std::abs(tap.Tone(rate, 0.2) - otherTone) < 10; }, 4s));
  p.CloseMovie();
  EXPECT_EQ(p.ProgramCount(), 0);
}

TEST(StreamPropertiesTest, InternetRadioMetadata) {
  IcyServer radio;
  TAVPlayer p;
  p.OpenMovie(radio.Url(), false, true);
  EXPECT_TRUE(p.IsStreamed());
  EXPECT_TRUE(p.Infinite());
  EXPECT_LT(p.Duration(), 0);
  const std::string headers = p.GetShoutcastMetaHeader();
  EXPECT_NE(headers.find("icy-name: Parlivox Test Radio"), std::string::npos) << headers;
  ASSERT_TRUE(PumpUntil([&] { return p.GetShoutcastMeta().find("First title") != std::string::npos; }, 5s))
      << p.GetShoutcastMeta();
  radio.SetTitle("Second title");
  ASSERT_TRUE(PumpUntil([&] { return p.GetShoutcastMeta().find("Second title") != std::string::npos; }, 10s))
      << p.GetShoutcastMeta();
  p.CloseMovie();
  EXPECT_EQ(p.GetShoutcastMeta(), "");
}

TEST(StreamPropertiesTest, MediaWithoutSoundOrPictures) {
  TAVPlayer p;
  try {
    p.OpenMovie(fixtures::DataOnlyMov(), false, true);
    ADD_FAILURE() << "opened";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open the file:Could not open codecs ", 0), 0u) << e.what();
  }
  // A video-only file opens (its pictures are not played yet) and ends.
  bool finished = false;
  p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
  p.OpenMovie(fixtures::VideoOnlyMp4(), false, true);
  EXPECT_EQ(p.VideoStreamCount(), 1);
  EXPECT_EQ(p.AudioStreamCount(), 0);
  EXPECT_TRUE(p.Playing());
  p.CloseMovie();
}

// A sample rate that changes mid-stream rebuilds the audio graph once and
// playback goes on at the new rate.
TEST(StreamPropertiesTest, ASampleRateChangeKeepsPlaying) {
  TAVPlayer p;
  Tap tap;
  tap.Attach(p);
  bool finished = false;
  p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
  p.OpenMovie(fixtures::RateChangeTs(), false, true);
  ASSERT_TRUE(PumpUntil([&] { return finished; }, 10s));
  p.CloseMovie();
  std::lock_guard<std::mutex> guard(tap.lock);
  const Pcm all{44100, 2, tap.samples};
  EXPECT_NEAR(all.Seconds(), 4.0, 0.2);
  EXPECT_NEAR(DominantFrequency(all, 0, all.FrameAt(0.5), 44100), fixtures::kRateChangeTone, 5);
  EXPECT_NEAR(DominantFrequency(all, 0, all.FrameAt(3.0), 44100 / 2), fixtures::kRateChangeTone, 5);
}
