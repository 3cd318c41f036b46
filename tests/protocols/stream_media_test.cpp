// Real players and converters reading "stream:" URLs: a memory stream, a file
// stream and an async stream that another thread fills as a live source
// would give what the file itself gives; addresses that name no registered
// stream are refused with a clear error; and a stop or close ends a read that
// waits for data.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "convert/convert.h"
#include "player/player.h"
#include "protocol_helpers.h"
#include "protocols/protocols.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocols::TAVAsyncStream;
using protocols::TStreamUrl;

namespace {

class StreamMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    protocols::RegisterProtocols();
    avlib::LoadAVLibraries();
  }
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Fills `stream` as a live source would: `headStart` bytes at once, then the
// rest at `bytesPerSecond` in 50 ms pieces. Once the reader has taken every
// byte it sets the end mark (which would cut off anything still unread).
// `stop` ends it early.
void FeedLive(TAVAsyncStream& stream, const std::vector<char>& bytes, size_t headStart, double bytesPerSecond,
              const std::atomic<bool>& stop) {
  platform::SetThreadName("plv-test-feed");
  const auto piece = static_cast<size_t>(bytesPerSecond / 20);
  size_t sent = 0;
  for (size_t size = headStart; sent < bytes.size() && !stop; size = piece) {
    const size_t n = std::min(size, bytes.size() - sent);
    stream.Write(bytes.data() + sent, static_cast<int32_t>(n));
    sent += n;
    std::this_thread::sleep_for(50ms);
  }
  while (!stop && stream.Position() < stream.Size()) std::this_thread::sleep_for(10ms);
  stream.SetEOF(true);
}

// A stream over `file` for one run, named by its URL; an async one is fed by a
// thread of its own until the run is over.
class Source {
 public:
  enum Kind { kMemory, kFile, kAsync };
  Source(Kind kind, const std::string& file) {
    switch (kind) {
      case kMemory: {
        auto memory = std::make_unique<platform::TMemoryStream>();
        memory->LoadFromFile(file);
        stream_ = std::move(memory);
        break;
      }
      case kFile:
        stream_ = std::make_unique<platform::TFileStream>(file, platform::TFileStream::Mode::fmOpenRead);
        break;
      case kAsync: {
        auto async = std::make_unique<TAVAsyncStream>();
        async->SetRetry(false);  // a live source ends with the end mark only
        feeder_ = std::thread(FeedLive, std::ref(*async), ReadFile(file), 44100, 44100.0, std::cref(stop_));
        stream_ = std::move(async);
        break;
      }
    }
    url_ = std::make_unique<TStreamUrl>(*stream_, "wav");
  }
  ~Source() {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
  }
  std::string Url() const { return url_->Url(); }

 private:
  std::unique_ptr<platform::TStream> stream_;
  std::unique_ptr<TStreamUrl> url_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

}  // namespace

TEST_F(StreamMediaTest, StreamsPlayAndConvertAsTheirFileDoes) {
  // 22050 Hz mono 16-bit: 44100 bytes a second.
  const std::string wav = fixtures::SpeechWav();
  const protocols_test::Conversion fromFile = protocols_test::Convert(wav);
  ASSERT_TRUE(fromFile.completed);
  ASSERT_GT(fromFile.pcm.size(), 100000u);
  for (Source::Kind kind : {Source::kMemory, Source::kFile, Source::kAsync}) {
    SCOPED_TRACE(kind == Source::kMemory ? "memory" : kind == Source::kFile ? "file" : "async, live");
    {
      Source source(kind, wav);
      const std::string heard = dir_ + "/heard.raw";
      const int rate = protocols_test::PlayToEnd(source.Url(), heard, 20s);
      protocols_test::ExpectHeardAs(heard, rate, wav);
    }
    Source source(kind, wav);
    const protocols_test::Conversion converted = protocols_test::Convert(source.Url());
    EXPECT_TRUE(converted.completed);
    EXPECT_EQ(converted.errors, 0) << converted.errorMsg << " " << converted.errorLog;
    EXPECT_TRUE(converted.pcm == fromFile.pcm) << converted.pcm.size() << " bytes instead of " << fromFile.pcm.size();
  }
}

TEST_F(StreamMediaTest, AddressesOfNoRegisteredStreamAreRefusedByPlayerAndConverter) {
  platform::TMemoryStream unregistered;
  std::string stale;
  {
    platform::TMemoryStream used;
    used.LoadFromFile(fixtures::SpeechWav());
    TStreamUrl url(used);
    stale = url.Url();
    ASSERT_GT(protocols_test::PlayToEnd(stale, "/dev/null", 50ms), 0);  // it was playable while registered
  }
  const std::string address = std::to_string(reinterpret_cast<uintptr_t>(&unregistered));
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {stale, "stream: no stream is registered at " + stale.substr(7)},
      {"stream:" + address + ".wav", "stream: no stream is registered at " + address},
      {"stream:4096", "stream: no stream is registered at 4096"},
      {"stream:18446744073709551616.mp4", "names no stream"},
      {"stream:0x1000", "names no stream"},
      {"stream:", "names no stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    {
      player::TAVPlayer p;
      try {
        p.OpenMovie(c.url, false, true);
        ADD_FAILURE() << "the player opened it";
      } catch (const platform::Exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      }
      EXPECT_FALSE(p.Playing());
    }
    const protocols_test::Conversion converted = protocols_test::Convert(c.url);
    EXPECT_FALSE(converted.completed);
    EXPECT_EQ(converted.errors, 1);
    EXPECT_NE(converted.log.find(c.reason), std::string::npos) << converted.log;
  }
}

// With no data coming and reads waiting 20 s at a time, closing the player
// (while it opens, and while it plays) or stopping the converter ends the
// wait at once.
TEST_F(StreamMediaTest, AStopOrCloseEndsAReadThatWaitsForData) {
  constexpr auto kWait = 20s;
  const std::vector<char> wav = ReadFile(fixtures::SpeechWav());
  for (size_t written : {size_t{0}, size_t{44100}}) {
    SCOPED_TRACE(written);
    TAVAsyncStream async;
    async.SetRetry(false);
    async.SetWaitTimeout(static_cast<int32_t>(std::chrono::milliseconds(kWait).count()));
    async.Write(wav.data(), static_cast<int32_t>(written));
    TStreamUrl url(async, "wav");

    player::TAVPlayer p;
    bool started = false;
    p.OnStart = [&](player::TAVPlayer*) { started = true; };
    p.OpenMovie(url.Url(), false, false);
    if (written > 0) {
      ASSERT_TRUE(PumpUntil([&] { return started; }, 10s));
    }
    PumpFor(500ms);  // the reader has taken everything and waits
    auto start = Clock::now();
    p.CloseMovie();
    EXPECT_LT(Clock::now() - start, kWait / 4) << "the player's close waited for the read";

    convert::TAVConverter c;
    std::atomic<int> buffers{0};
    bool stopped = false;
    c.OnAudioBuffer = [&](convert::TAVConverter*, void*, int) { ++buffers; };
    c.OnStopped = [&](convert::TAVConverter*) { stopped = true; };
    c.InputFiles().SetText(url.Url());
    c.OutputFiles().SetText("out.wav");
    c.ConvertOptions().OutputFormat = "null";
    c.Convert();
    if (written > 0) {
      ASSERT_TRUE(PumpUntil([&] { return buffers > 0; }, 10s));
    }
    PumpFor(500ms);
    start = Clock::now();
    c.Stop();
    ASSERT_TRUE(PumpUntil([&] { return stopped && !c.ThreadRunning(); }, kWait));
    EXPECT_LT(Clock::now() - start, kWait / 4) << "the converter's stop waited for the read";
  }
}
