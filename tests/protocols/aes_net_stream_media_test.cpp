// Encrypted media played and converted through "stream:": WAV files encrypted
// here, served over HTTP on 127.0.0.1, heard through SDL's disk driver and
// converted by the real tool library, against the plain files; a wrong key
// and a connection that breaks off inside a block.
#include <gtest/gtest.h>

#include <filesystem>

#include "aes_media.h"
#include "convert/convert.h"
#include "player/mixer.h"
#include "player/player.h"
#include "protocols/protocols.h"
#include "support/disk_audio.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using protocols::TAVAESNetStream;
using protocols::TStreamUrl;

namespace {

constexpr char kWrongKey[] = "Schlüssel-42abce";

// Where the samples of a WAV file begin: after its "data" chunk's header.
size_t WavDataOffset(const std::string& wav) {
  for (size_t pos = 12; pos + 8 <= wav.size();) {
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(wav[pos + 4 + i]);
    if (wav.compare(pos, 4, "data") == 0) return pos + 8;
    pos += 8 + size + (size & 1);
  }
  throw std::runtime_error("a WAV file without data");
}

// The plain bytes before a break after `cut` bytes: the whole blocks.
size_t WholeBlocksBefore(size_t cut) { return cut / aes_media::kBlockSize * aes_media::kBlockSize; }

class AESNetStreamMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
    heard_ = dir_ + "/heard.raw";
    setenv("SDL_DISKAUDIOFILE", heard_.c_str(), 1);  // read when the device opens
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves `plain` encrypted under the test key at Url(), breaking off after
  // `cut` bytes when one is given.
  void Serve(const std::string& plain, size_t cut = SIZE_MAX) {
    server_ = std::make_unique<HttpServer>(
        [encrypted = aes_media::Encrypt(plain)](const std::string&) -> std::optional<std::string> { return encrypted; });
    server_->SetRanges(true);
    server_->SetCutAfter(cut);
  }
  std::string Url() const { return server_->Url("/media.enc"); }

  // 3 s of stereo noise: every stretch of it lines up in one place only.
  std::string Noise() {
    const std::string path = dir_ + "/noise.wav";
    fixtures::Ffmpeg("-f lavfi -i anoisesrc=color=pink:sample_rate=44100:amplitude=0.5:duration=3:seed=7 -ac 2 " +
                     ShellQuote(path));
    return path;
  }

  // Plays `url` to its end and returns the device's rate; false in `opened`
  // when the open failed, with the player's message in `error`.
  int PlayToTheEnd(const std::string& url, bool& opened, std::string& error) {
    player::TAVPlayer p;
    bool finished = false, started = false, failed = false;
    p.OnPlaybackFinished = [&](player::TAVPlayer*) { finished = true; };
    p.OnStart = [&](player::TAVPlayer*) { started = true; };
    p.OnConnectionError = [&](player::TAVPlayer*, const std::string& message) {
      failed = true;
      error = message;
    };
    p.OpenMovie(url, false, false);
    EXPECT_TRUE(PumpUntil([&] { return finished || failed; }, 20s));
    const int rate = started ? player::MixerChannel::DeviceRate() : 0;
    PumpFor(300ms);  // the last buffers leave the device
    p.CloseMovie();
    opened = started && !failed;
    return rate;
  }

  // Converts `url` into a WAV file and returns its samples; false in
  // `complete` when the run failed, with the converter's message in `error`.
  std::string Convert(const std::string& url, bool& complete, std::string& error) {
    const std::string output = dir_ + "/out" + std::to_string(conversions_++) + ".wav";
    convert::TAVConverter c;
    std::atomic<bool> completed{false};
    bool failed = false;
    c.OnComplete = [&](convert::TAVConverter*) { completed = true; };
    c.OnError = [&](convert::TAVConverter*, const std::string& msg, const std::string& log, bool&) {
      failed = true;
      error = msg + " " + log;
    };
    c.InputFiles().SetText(url);
    c.OutputFiles().SetText(output);
    c.Convert();
    EXPECT_TRUE(PumpUntil([&] { return (completed || failed) && !c.ThreadRunning(); }, 30s));
    complete = completed && !failed;
    if (!complete) return {};
    const std::string wav = aes_media::FileBytes(output);
    return wav.substr(WavDataOffset(wav));
  }

  std::string dir_;
  std::string heard_;
  std::unique_ptr<HttpServer> server_;
  int conversions_ = 0;
};

}  // namespace

TEST_F(AESNetStreamMediaTest, ThePlayerSoundsAsThePlainFile) {
  const std::string wav = Noise();
  Serve(aes_media::FileBytes(wav));
  TAVAESNetStream stream(Url(), aes_media::kKey);
  TStreamUrl url(stream);
  bool opened = false;
  std::string error;
  const int rate = PlayToTheEnd(url.Url(), opened, error);
  ASSERT_TRUE(opened) << error;

  const Pcm heard = ReadRecording(heard_, rate);
  const Pcm reference = DecodeReference(wav, rate, 2);
  const Comparison cmp = Compare(heard, reference);
  EXPECT_GE(cmp.correlation, 0.99);
  // All of it, once.
  const double span = (*EndOfSound(reference, 16) - *FirstSound(reference, 16)) / double(rate);
  EXPECT_NEAR(cmp.seconds, span, 0.05);
  EXPECT_LE(cmp.inserted, 0.0);
  EXPECT_LE(cmp.removed, 0.0);
  EXPECT_EQ(cmp.unmatched, 0);
}

// The connection breaks off inside a block: playback ends after the sound of
// the whole blocks before the break.
TEST_F(AESNetStreamMediaTest, PlaybackEndsWhereTheConnectionBreaks) {
  const std::string wav = Noise();
  const std::string plain = aes_media::FileBytes(wav);
  const size_t cut = plain.size() / 2 + 100;
  Serve(plain, cut);
  TAVAESNetStream stream(Url(), aes_media::kKey);
  TStreamUrl url(stream);
  bool opened = false;
  std::string error;
  const int rate = PlayToTheEnd(url.Url(), opened, error);
  ASSERT_TRUE(opened) << error;

  const Pcm heard = ReadRecording(heard_, rate);
  const Pcm reference = DecodeReference(wav, rate, 2);
  const Comparison cmp = Compare(heard, reference);
  EXPECT_GE(cmp.correlation, 0.99);
  EXPECT_EQ(cmp.offset, 0);  // from the start
  const double delivered = (WholeBlocksBefore(cut) - WavDataOffset(plain)) / (4.0 * 44100);
  EXPECT_NEAR(cmp.seconds, delivered, 0.05);
  EXPECT_LE(cmp.inserted, 0.0);
  EXPECT_LE(cmp.removed, 0.0);
}

TEST_F(AESNetStreamMediaTest, TheConverterGivesWhatThePlainFileGives) {
  const std::string wav = MakeSpeechWav(dir_ + "/speech.wav");
  const std::string plain = aes_media::FileBytes(wav);
  bool complete = false;
  std::string error;
  const std::string expected = Convert(wav, complete, error);
  ASSERT_TRUE(complete) << error;
  ASSERT_FALSE(expected.empty());

  struct Case {
    const char* what;
    size_t cut;
    size_t samples;  // bytes of the plain conversion's samples expected
  };
  const size_t cut = plain.size() / 2 + 100;
  const Case cases[] = {
      {"the whole stream", SIZE_MAX, expected.size()},
      {"a connection breaking off inside a block", cut, WholeBlocksBefore(cut) - WavDataOffset(plain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(plain, c.cut);
    TAVAESNetStream stream(Url(), aes_media::kKey);
    TStreamUrl url(stream);
    const std::string samples = Convert(url.Url(), complete, error);
    ASSERT_TRUE(complete) << error;
    EXPECT_EQ(samples.size(), c.samples);
    EXPECT_TRUE(samples == expected.substr(0, c.samples));
  }
}

// With the wrong key the media library finds no media in what it reads: the
// open fails through the components' error paths.
TEST_F(AESNetStreamMediaTest, AWrongKeyFailsTheOpen) {
  Serve(aes_media::FileBytes(Noise()));
  {
    TAVAESNetStream stream(Url(), kWrongKey);
    TStreamUrl url(stream);
    bool opened = true;
    std::string error;
    PlayToTheEnd(url.Url(), opened, error);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(error.empty());
  }
  {
    TAVAESNetStream stream(Url(), kWrongKey);
    TStreamUrl url(stream);
    bool complete = true;
    std::string error;
    Convert(url.Url(), complete, error);
    EXPECT_FALSE(complete);
    EXPECT_NE(error.find("Invalid data"), std::string::npos) << error;
  }
}
