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
#include "player/refused_open.h"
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

class StreamMediaTest : public protocols_test::SchemesTest {};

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
  const protocols_test::RefusedStreamUrls refused;
  for (const auto& c : refused.Cases()) {
    SCOPED_TRACE(c.url);
    player_test::ExpectOpenRefused(c.url, "", c.logged);
    const protocols_test::Conversion converted = protocols_test::Convert(c.url);
    EXPECT_FALSE(converted.completed);
    EXPECT_EQ(converted.errors, 1);
    EXPECT_NE(converted.log.find(c.logged), std::string::npos) << converted.log;
  }
}

// With no data coming and reads waiting 20 s at a time, closing the player
// or stopping the converter ends the wait at once: while the open waits, and
// while playing or converting what came before.
TEST_F(StreamMediaTest, AStopOrCloseEndsAReadThatWaitsForData) {
  constexpr auto kWait = 20s;
  struct Case {
    const char* name;
    std::string file;
    size_t written;
  };
  const Case cases[] = {{"nothing written", fixtures::SpeechWav(), 0},
                        {"3 s of MP3 written", fixtures::SpeechMp3Frames(), 48000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<char> bytes = ReadFile(k.file);
    TAVAsyncStream async;
    async.SetRetry(false);
    async.SetWaitTimeout(static_cast<int32_t>(std::chrono::milliseconds(kWait).count()));
    async.Write(bytes.data(), static_cast<int32_t>(k.written));
    TStreamUrl url(async, std::filesystem::path(k.file).extension());
    // Once the reader has taken every byte, it waits.
    auto readerWaits = [&] {
      return PumpUntil([&] { return async.Position() == async.Size(); }, 10s) && (PumpFor(300ms), true);
    };

    player::TAVPlayer p;
    bool started = false;
    p.OnStart = [&](player::TAVPlayer*) { started = true; };
    p.OpenMovie(url.Url(), false, false);
    ASSERT_TRUE(readerWaits());
    EXPECT_EQ(started, k.written > 0);
    auto start = Clock::now();
    p.CloseMovie();
    EXPECT_LT(Clock::now() - start, kWait / 4) << "the player's close waited for the read";

    convert::TAVConverter c;
    int buffers = 0;
    bool stopped = false;
    c.OnAudioBuffer = [&](convert::TAVConverter*, void*, int) { ++buffers; };
    c.OnStopped = [&](convert::TAVConverter*) { stopped = true; };
    c.InputFiles().SetText(url.Url());
    c.OutputFiles().SetText("out.wav");
    c.ConvertOptions().OutputFormat = "null";
    c.Convert();
    ASSERT_TRUE(readerWaits());
    EXPECT_EQ(buffers > 0, k.written > 0);
    start = Clock::now();
    c.Stop();
    ASSERT_TRUE(PumpUntil([&] { return stopped && !c.ThreadRunning(); }, kWait));
    EXPECT_LT(Clock::now() - start, kWait / 4) << "the converter's stop waited for the read";
  }
}
