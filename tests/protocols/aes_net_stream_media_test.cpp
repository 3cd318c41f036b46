// Encrypted media played and converted through "stream:": WAV files encrypted
// here, served over HTTP on 127.0.0.1, heard through SDL's disk driver and
// converted by the real tool library, against the plain files; a wrong key
// and a connection that breaks off inside a block.
#include <gtest/gtest.h>

#include <filesystem>

#include "aes_media.h"
#include "protocol_helpers.h"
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

// The plain bytes delivered before a break after `cut` bytes: the whole blocks.
size_t WholeBlocksBefore(size_t cut) { return cut / aes_media::kBlockSize * aes_media::kBlockSize; }

class AESNetStreamMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
    heard_ = dir_ + "/heard.raw";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves `file` encrypted under the test key at Url(), breaking off after
  // `cut` bytes when one is given.
  void Serve(const std::string& file, size_t cut = SIZE_MAX) {
    server_ = std::make_unique<HttpServer>(
        [encrypted = aes_media::Encrypt(aes_media::FileBytes(file))](const std::string&) -> std::optional<std::string> {
          return encrypted;
        });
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

  std::string dir_;
  std::string heard_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace

TEST_F(AESNetStreamMediaTest, ThePlayerSoundsAsThePlainFile) {
  const std::string wav = Noise();
  Serve(wav);
  TAVAESNetStream stream(Url(), aes_media::kKey);
  TStreamUrl url(stream);
  const int rate = protocols_test::PlayToEnd(url.Url(), heard_, 20s);
  protocols_test::ExpectHeardAs(heard_, rate, wav);
}

// The connection breaks off inside a block: playback ends after the sound of
// the whole blocks before the break.
TEST_F(AESNetStreamMediaTest, PlaybackEndsWhereTheConnectionBreaks) {
  const std::string wav = Noise();
  const std::string plain = aes_media::FileBytes(wav);
  const size_t cut = plain.size() / 2 + 100;
  Serve(wav, cut);
  TAVAESNetStream stream(Url(), aes_media::kKey);
  TStreamUrl url(stream);
  const int rate = protocols_test::PlayToEnd(url.Url(), heard_, 20s);
  ASSERT_GT(rate, 0);

  const Pcm heard = ReadRecording(heard_, rate);
  const Pcm reference = DecodeReference(wav, rate, 2);
  const Comparison cmp = Compare(heard, reference);
  EXPECT_GE(cmp.correlation, 0.99);
  const double delivered = (WholeBlocksBefore(cut) - WavDataOffset(plain)) / (4.0 * 44100);
  EXPECT_NEAR(cmp.seconds, delivered, 0.05);
  EXPECT_LE(cmp.inserted, 0.0);
  EXPECT_LE(cmp.removed, 0.0);
  EXPECT_EQ(cmp.unmatched, 0);
}

// The speech is 16 kHz mono 16-bit already, so a conversion delivers its
// samples as they are: a break keeps those of the whole blocks before it.
TEST_F(AESNetStreamMediaTest, TheConverterGivesWhatThePlainFileGives) {
  const std::string wav = MakeSpeechWav(dir_ + "/speech.wav");
  const std::string plain = aes_media::FileBytes(wav);
  const protocols_test::Conversion expected = protocols_test::Convert(wav);
  ASSERT_TRUE(expected.completed) << expected.errorLog;
  ASSERT_FALSE(expected.pcm.empty());

  struct Case {
    const char* what;
    size_t cut;
    size_t bytes;  // of the plain conversion's samples
  };
  const size_t cut = plain.size() / 2 + 100;
  const Case cases[] = {
      {"the whole stream", SIZE_MAX, expected.pcm.size()},
      {"a connection breaking off inside a block", cut, WholeBlocksBefore(cut) - WavDataOffset(plain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(wav, c.cut);
    TAVAESNetStream stream(Url(), aes_media::kKey);
    TStreamUrl url(stream);
    const protocols_test::Conversion got = protocols_test::Convert(url.Url());
    EXPECT_TRUE(got.completed);
    EXPECT_EQ(got.errors, 0) << got.errorLog;
    EXPECT_EQ(got.pcm.size(), c.bytes);
    EXPECT_TRUE(got.pcm == expected.pcm.substr(0, c.bytes));
  }
}

// With the wrong key the media library finds no media in what it reads: the
// open fails through the components' error paths.
TEST_F(AESNetStreamMediaTest, AWrongKeyFailsTheOpen) {
  Serve(Noise());
  TAVAESNetStream stream(Url(), kWrongKey);
  TStreamUrl url(stream);
  try {
    protocols_test::PlayToEnd(url.Url(), heard_, 20s);
    ADD_FAILURE() << "the player opened it";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open the file:", 0), 0u) << e.what();
  }
  const protocols_test::Conversion got = protocols_test::Convert(url.Url());
  EXPECT_FALSE(got.completed);
  EXPECT_EQ(got.errors, 1);
  EXPECT_TRUE(got.pcm.empty());
  EXPECT_NE(got.errorLog.find("Invalid data"), std::string::npos) << got.errorLog;
}
