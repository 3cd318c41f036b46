// The "air" input format: the stream and decoder configuration its parameter
// text gives, the sources and texts it refuses, reads that end when the host
// aborts its queue or the reader is stopped, and ALAC packets a host queues
// playing and converting to exactly what the `ffmpeg` program decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "avlib/avlib.h"
#include "convert/convert.h"
#include "player/player.h"
#include "player/refused_open.h"
#include "protocol_helpers.h"
#include "protocols/protocols.h"
#include "support/disk_audio.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocols::TAirAudioSource;
using protocols::TAirSourceUrl;

namespace {

constexpr char kStereo16[] = "96 352 0 16 40 10 14 2 255 0 0 44100";

// A host's side: the source record over its text and a started queue.
struct Host {
  explicit Host(std::string parameters) : text(std::move(parameters)) {
    queue.Start();
    source.FormatParameters = text.c_str();
    source.PacketQueue = &queue;
  }
  // Queues a copy of `size` bytes.
  void Put(const uint8_t* data, int size) {
    AVPacket* pkt = avlib::avcodec.av_packet_alloc();
    ASSERT_EQ(avlib::avcodec.av_new_packet(pkt, size), 0);
    std::memcpy(pkt->data, data, static_cast<size_t>(size));
    EXPECT_EQ(queue.Put(pkt), 0);
    avlib::avcodec.av_packet_free(&pkt);
  }
  std::string text;
  avlib::TAVPacketQueue queue{nullptr};
  TAirAudioSource source;
};

class AirAudioTest : public protocols_test::SchemesTest {
 protected:
  void TearDown() override {
    avlib::CloseInput(&ic_);
    SchemesTest::TearDown();
  }
  int Open(const std::string& url) { return avlib::OpenInput(&ic_, url.c_str(), avlib::FindInputFormat("air"), nullptr); }
  AVFormatContext* ic_ = nullptr;
};

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

TEST_F(AirAudioTest, ParametersGiveTheStreamAndTheDecoderConfiguration) {
  struct Case {
    const char* text;
    AVSampleFormat format;
    int depth;
  };
  const Case cases[] = {{kStereo16, AV_SAMPLE_FMT_S16, 16},
                        {"96 352 0 24 40 10 14 2 255 0 0 44100", AV_SAMPLE_FMT_S32, 24},
                        {"96 352 0 32 40 10 14 2 255 0 0 44100", AV_SAMPLE_FMT_S32, 32},
                        {"96 352 0 8 40 10 14 2 255 0 0 44100", AV_SAMPLE_FMT_U8, 8}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Host host(k.text);
    TAirSourceUrl url(host.source);
    ASSERT_EQ(Open(url.Url()), 0);
    ASSERT_EQ(ic_->nb_streams, 1u);
    const AVStream* st = ic_->streams[0];
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 1000000);
    EXPECT_EQ(st->pts_wrap_bits, 64);
    const AVCodecParameters* par = st->codecpar;
    EXPECT_EQ(par->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(par->codec_id, AV_CODEC_ID_ALAC);
    EXPECT_EQ(par->sample_rate, 44100);
    EXPECT_EQ(par->ch_layout.nb_channels, 2);
    EXPECT_EQ(par->format, k.format);
    EXPECT_EQ(par->frame_size, 352);
    EXPECT_EQ(par->bits_per_raw_sample, k.depth);

    ASSERT_EQ(par->extradata_size, 36);
    const uint8_t* cookie = par->extradata;
    EXPECT_EQ(BigEndian32(cookie), 36u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cookie + 4), 4), "alac");
    EXPECT_EQ(BigEndian32(cookie + 8), 0u);
    EXPECT_EQ(BigEndian32(cookie + 12), 352u);
    const uint8_t middle[] = {0, static_cast<uint8_t>(k.depth), 40, 10, 14, 2, 0, 0};  // the text's maximum run is 255
    EXPECT_EQ(std::memcmp(cookie + 16, middle, sizeof middle), 0);
    EXPECT_EQ(BigEndian32(cookie + 24), 0u);
    EXPECT_EQ(BigEndian32(cookie + 28), 0u);
    EXPECT_EQ(BigEndian32(cookie + 32), 44100u);
    for (int i = 36; i < 36 + AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(cookie[i], 0) << i;
    avlib::CloseInput(&ic_);
  }
}

TEST_F(AirAudioTest, TextsThatDescribeNoUsableStreamAreRefused) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const char* const notTwelve = "are not twelve numbers";
  const Case cases[] = {
      {"97 352 0 16 40 10 14 2 255 0 0 44100", "the payload type is not 96"},
      {"96 352 0 12 40 10 14 2 255 0 0 44100", "the bit depth is not 8, 16, 24 or 32"},
      {"96 352 0 20 40 10 14 2 255 0 0 44100", "the bit depth is not 8, 16, 24 or 32"},
      {"96 352 0 16 40 10 14 0 255 0 0 44100", "the channel count is not 1 to 8"},
      {"96 352 0 16 40 10 14 9 255 0 0 44100", "the channel count is not 1 to 8"},
      {"96 352 0 16 40 10 14 2 255 0 0 0", "the sample rate is not 1 to 768000"},
      {"96 352 0 16 40 10 14 2 255 0 0 4000000000", "the sample rate is not 1 to 768000"},
      {"96 0 0 16 40 10 14 2 255 0 0 44100", "the frame length is not 1 to 16777216"},
      {"96 352 0 16 40 10 14 2 255 0 0", notTwelve},
      {"96 352 0 16 40 10 14 2 255 0 0 44100 1", notTwelve},
      {"96 352 0 16 40 10 14 2 255 0 0 4294967296", notTwelve},
      {"96 352 0 16 40 10 14 2 255 0 0 -44100", notTwelve},
      {"96,352,0,16,40,10,14,2,255,0,0,44100", notTwelve},
      {"96 352 0 16 40 10 14 2 255 0 0 44100x", notTwelve},
      {"", notTwelve},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Host host(k.text);
    TAirSourceUrl url(host.source);
    protocols_test::LogCapture log;
    EXPECT_LT(Open(url.Url()), 0);
    EXPECT_EQ(ic_, nullptr);
    EXPECT_NE(log.Text().find(k.logged), std::string::npos) << log.Text();
  }
  // A record without its text or its queue.
  Host host(kStereo16);
  TAirAudioSource noText{nullptr, &host.queue}, noQueue{kStereo16, nullptr};
  for (const auto& [source, logged] : {std::pair{&noText, notTwelve}, std::pair{&noQueue, "has no packet queue"}}) {
    TAirSourceUrl url(*source);
    protocols_test::LogCapture log;
    EXPECT_LT(Open(url.Url()), 0);
    EXPECT_NE(log.Text().find(logged), std::string::npos) << log.Text();
  }
}

// Numbers that name no registered source: one that is gone, one never
// registered, an object registered as another kind, and what is no number.
// Each is refused with a clear error by a plain open, the player and the converter.
TEST_F(AirAudioTest, AddressesOfNoRegisteredSourceAreRefused) {
  std::string stale;
  {
    Host gone(kStereo16);
    TAirSourceUrl url(gone.source);
    stale = url.Url();
  }
  TAirAudioSource unregistered{kStereo16, nullptr};
  platform::TMemoryStream stream;
  protocols::TStreamUrl streamUrl(stream);
  auto address = [](const void* object) { return std::to_string(reinterpret_cast<uintptr_t>(object)); };
  const std::string urls[] = {
      stale,
      address(&unregistered),
      address(&stream),
      "0",
      "18446744073709551615",  // read as a whole 64-bit number
      "18446744073709551616",
      "-1",
      "12ab",
      "0x1000",
      " 12",
      "",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE("'" + url + "'");
    const std::string logged = "air: '" + url + "' names no registered source";
    {
      protocols_test::LogCapture log;
      EXPECT_LT(Open(url), 0);
      EXPECT_NE(log.Text().find(logged), std::string::npos) << log.Text();
    }
    player_test::ExpectOpenRefused(url, "air", logged);
    const protocols_test::Conversion converted = protocols_test::Convert(url, 60s, "air");
    EXPECT_FALSE(converted.completed);
    EXPECT_EQ(converted.errors, 1);
    // An empty address is no word of the converter's command line: the next word stands in its place.
    EXPECT_NE(converted.log.find(url.empty() ? "names no registered source" : logged), std::string::npos)
        << converted.log;
  }
}

// Packets come out as queued, on stream 0 with wall-clock times; a read that
// waits in the queue ends with the end of the input when the host aborts the
// queue, and with AVERROR_EXIT when the reader is stopped. Seeking, which the
// input cannot do, is refused.
TEST_F(AirAudioTest, ReadsTakeTheQueuedPacketsAndEndWithAnAbortOrAStop) {
  Host host(kStereo16);
  TAirSourceUrl url(host.source);
  std::atomic<bool> stop{false};
  ic_ = avlib::avformat.avformat_alloc_context();
  ic_->interrupt_callback.callback = [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; };
  ic_->interrupt_callback.opaque = &stop;
  ASSERT_EQ(Open(url.Url()), 0);
  EXPECT_LT(avlib::avformat.av_seek_frame(ic_, -1, 0, 0), 0);
  EXPECT_LT(avlib::avformat.av_seek_frame(ic_, -1, 0, AVSEEK_FLAG_BYTE), 0);

  AVPacket* pkt = avlib::avcodec.av_packet_alloc();
  const uint8_t first[] = {1, 2, 3}, second[] = {4, 5, 6, 7};
  host.Put(first, sizeof first);
  host.Put(second, sizeof second);
  const int64_t before = avlib::avutil.av_gettime();
  int64_t lastPts = 0;
  for (const auto& payload : {std::string(first, first + 3), std::string(second, second + 4)}) {
    ASSERT_EQ(avlib::avformat.av_read_frame(ic_, pkt), 0);
    EXPECT_EQ(std::string(pkt->data, pkt->data + pkt->size), payload);
    EXPECT_EQ(pkt->stream_index, 0);
    EXPECT_GE(pkt->pts, std::max(before, lastPts));
    lastPts = pkt->pts;
    avlib::avcodec.av_packet_unref(pkt);
  }

  // The reader waits in the queue until it is stopped; the queue stays usable.
  auto readWhile = [&](const std::function<void()>& end) {
    int result = 0;
    std::thread reader([&] {
      platform::SetThreadName("plv-test-read");
      result = avlib::avformat.av_read_frame(ic_, pkt);
    });
    std::this_thread::sleep_for(200ms);
    end();
    reader.join();
    return result;
  };
  EXPECT_EQ(readWhile([&] { stop = true; }), AVERROR_EXIT);
  stop = false;
  EXPECT_EQ(readWhile([&] { host.queue.Abort(); }), AVERROR_EOF);
  avlib::avcodec.av_packet_free(&pkt);
}

namespace {

// The speech as ALAC in CAF, and its packets as a host would receive them:
// the decoder configuration as the parameter text, and each coded frame.
struct AlacSpeech {
  AlacSpeech(const std::string& dir) : file(dir + "/speech.caf") {
    fixtures::Ffmpeg("-i " + ShellQuote(fixtures::SpeechWav()) + " -ac 2 -ar 44100 -c:a alac -sample_fmt s16p " +
                     ShellQuote(file));
    AVFormatContext* ic = nullptr;
    if (avlib::OpenInput(&ic, file.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("cannot open " + file);
    const AVCodecParameters* par = ic->streams[0]->codecpar;
    if (par->codec_id != AV_CODEC_ID_ALAC || par->extradata_size < 36) throw std::runtime_error("no ALAC cookie");
    const uint8_t* c = par->extradata + par->extradata_size - 36;
    auto u32 = [&](int at) { return std::to_string(BigEndian32(c + at)); };
    auto u16 = [&](int at) { return std::to_string(c[at] << 8 | c[at + 1]); };
    auto u8 = [&](int at) { return std::to_string(c[at]); };
    parameters = "96 " + u32(12) + " " + u8(16) + " " + u8(17) + " " + u8(18) + " " + u8(19) + " " + u8(20) + " " +
                 u8(21) + " " + u16(22) + " " + u32(24) + " " + u32(28) + " " + u32(32);
    AVPacket* pkt = avlib::avcodec.av_packet_alloc();
    while (avlib::avformat.av_read_frame(ic, pkt) >= 0) {
      packets.emplace_back(pkt->data, pkt->data + pkt->size);
      avlib::avcodec.av_packet_unref(pkt);
    }
    avlib::avcodec.av_packet_free(&pkt);
    avlib::CloseInput(&ic);
  }
  std::string file;
  std::string parameters;
  std::vector<std::vector<uint8_t>> packets;
};

// A host receiving the packets: it queues them all (or the first `count`),
// waits until the reader has taken them and then, unless told to keep the
// input open, aborts the queue, which ends the input. Stops early when destroyed.
class ReceivingHost {
 public:
  ReceivingHost(const AlacSpeech& speech, size_t count, bool end) : host_(speech.parameters), url_(host_.source) {
    for (size_t i = 0; i < std::min(count, speech.packets.size()); ++i)
      host_.Put(speech.packets[i].data(), static_cast<int>(speech.packets[i].size()));
    if (end) ender_ = std::thread(&ReceivingHost::EndWhenTaken, this);
  }
  ~ReceivingHost() {
    stop_ = true;
    if (ender_.joinable()) ender_.join();
    host_.queue.Abort();
  }
  const std::string& Url() const { return url_.Url(); }
  int Queued() const { return host_.queue.NbPackets(); }

 private:
  void EndWhenTaken() {
    platform::SetThreadName("plv-test-host");
    while (!stop_ && host_.queue.NbPackets() > 0) std::this_thread::sleep_for(10ms);
    host_.queue.Abort();
  }
  Host host_;
  TAirSourceUrl url_;
  std::atomic<bool> stop_{false};
  std::thread ender_;
};

}  // namespace

TEST_F(AirAudioTest, QueuedAlacPacketsPlayAndConvertToWhatFfmpegDecodes) {
  const AlacSpeech speech(dir_);
  ASSERT_GT(speech.packets.size(), 10u);
  const Pcm reference = DecodeReference(speech.file, 44100, 2);

  {
    ReceivingHost host(speech, SIZE_MAX, true);
    const protocols_test::Conversion converted =
        protocols_test::Convert(host.Url(), 60s, "air", "-ac 2 -ar 44100 -sample_fmt s16");
    EXPECT_TRUE(converted.completed) << converted.errorMsg << " " << converted.errorLog;
    EXPECT_EQ(converted.errors, 0);
    const std::string expected(reinterpret_cast<const char*>(reference.samples.data()), reference.samples.size() * 2);
    EXPECT_TRUE(converted.pcm == expected) << converted.pcm.size() << " bytes instead of " << expected.size();
  }

  ReceivingHost host(speech, SIZE_MAX, true);
  const std::string heard = dir_ + "/heard.raw";
  const int rate = protocols_test::PlayToEnd(host.Url(), heard, 30s, "air");
  ASSERT_GT(rate, 0);
  RecordProperty("deviceRate", rate);
  const Pcm recording = ReadRecording(heard, rate);
  if (rate != 44100) {
    ExpectSoundOf(recording, DecodeReference(speech.file, rate, 2));
    return;
  }
  // Heard without resampling: the reference's samples exactly. Frames of
  // digital silence are left out on both sides: the device plays silence
  // before the sound, and wherever a loaded machine let the player fall
  // behind, but a sample of the stream is never changed, dropped or repeated.
  const std::vector<int16_t> heardSound = WithoutSilentFrames(recording.samples, recording.channels);
  const std::vector<int16_t> expectedSound = WithoutSilentFrames(reference.samples, reference.channels);
  ASSERT_EQ(heardSound.size(), expectedSound.size());
  EXPECT_TRUE(heardSound == expectedSound);
}

// With the host sending nothing more, closing the player or stopping the
// converter ends the read that waits in the queue: while the open waits for
// the first packet, and while playing or converting the packets that came.
TEST_F(AirAudioTest, ACloseOrStopEndsAReadThatWaitsInTheQueue) {
  const AlacSpeech speech(dir_);
  for (size_t count : {size_t{0}, size_t{40}}) {
    SCOPED_TRACE(std::to_string(count) + " packets queued");
    {
      ReceivingHost host(speech, count, false);
      player::TAVPlayer p;
      p.SetInputFormat("air");
      p.OpenMovie(host.Url(), false, false);
      ASSERT_TRUE(PumpUntil([&] { return host.Queued() == 0; }, 10s));
      PumpFor(300ms);
      const auto start = Clock::now();
      p.CloseMovie();
      EXPECT_LT(Clock::now() - start, 5s) << "the player's close waited for the read";
    }
    ReceivingHost host(speech, count, false);
    convert::TAVConverter c;
    int buffers = 0;
    bool stopped = false;
    c.OnAudioBuffer = [&](convert::TAVConverter*, void*, int) { ++buffers; };
    c.OnStopped = [&](convert::TAVConverter*) { stopped = true; };
    c.Convert("-f air -i " + host.Url() + " -f null out.wav");
    ASSERT_TRUE(PumpUntil([&] { return host.Queued() == 0; }, 10s));
    PumpFor(300ms);
    EXPECT_EQ(buffers > 0, count > 0);
    const auto start = Clock::now();
    c.Stop();
    ASSERT_TRUE(PumpUntil([&] { return stopped && !c.ThreadRunning(); }, 10s));
    EXPECT_LT(Clock::now() - start, 5s) << "the converter's stop waited for the read";
  }
}
