// The "live" output format and its muxer on the real media libraries: the
// lists, their limits and the waits of producers and consumers; the packet
// writer's times; and conversions by the real converter, whose packets are
// those the ffmpeg program makes of the same encode, which wait while the
// host takes nothing and end promptly when stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avlib/avlib.h"
#include "convert/convert.h"
#include "protocols/protocols.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using avlib::avcodec;
using avlib::avformat;
using protocols::LiveMuxerInstance;
using protocols::TLiveMuxer;

// A wait that should end sooner is given up after this, failing the test.
constexpr auto kGiveUp = 20s;

// Polls `done` until it holds or kGiveUp passes (no UI calls to serve).
bool WaitFor(const std::function<bool()>& done) {
  // The deadline is fixed once before polling. A false return lets callers make the muxer inactive
  // so that a thread still blocked in it can be joined and the test can end.
  const auto until = std::chrono::steady_clock::now() + kGiveUp;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A packet of `size` bytes counting up from `first`, freed with the object.
struct Packet {
  // Byte values wrap at 256 through the cast. For example, Packet(100, 30) holds 30 through 129,
  // so packets made with different `first` values differ in content.
  explicit Packet(int size, int first = 0) : pkt(avcodec.av_packet_alloc()) {
    avcodec.av_new_packet(pkt, size);
    for (int i = 0; i < size; ++i) pkt->data[i] = static_cast<uint8_t>(first + i);
  }
  ~Packet() { avcodec.av_packet_free(&pkt); }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  AVPacket* pkt;
};

// Packet i starts at byte value i. Each temporary Packet is freed once AddPacket has returned.
void Add(TLiveMuxer& muxer, bool video, int count) {
  for (int i = 0; i < count; ++i) muxer.AddPacket(video, Packet(100, i).pkt);
}

// Uses the one-argument GetFrame, which waits on an empty list while the muxer is active and
// returns a null packet when it is inactive. The packet stays queued until ReleasePkt.
AVPacket* Oldest(TLiveMuxer& muxer, bool video) { return muxer.GetFrame(video).pkt; }

class LiveMuxerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    protocols::RegisterProtocols();
    avlib::LoadAVLibraries();
  }
  // The writer test and the conversions queue into the shared instance, and Consumer::Stop toggles
  // its activity. Both are reset here so that the next test starts empty and active.
  void TearDown() override {
    LiveMuxerInstance().Clear();
    LiveMuxerInstance().SetActive(true);
  }
};

TEST_F(LiveMuxerTest, TheInstanceStartsWithTheDefaults) {
  TLiveMuxer& muxer = LiveMuxerInstance();
  EXPECT_EQ(&muxer, &LiveMuxerInstance());
  EXPECT_EQ(muxer.MaxAudioPacket(), 300);
  EXPECT_EQ(muxer.MaxVideoPacket(), 30);
  EXPECT_TRUE(muxer.Active());
  const AVOutputFormat* format = avlib::FindOutputFormat("live");
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->audio_codec, AV_CODEC_ID_PCM_S16LE);
  EXPECT_EQ(format->video_codec, AV_CODEC_ID_H264);
  EXPECT_EQ(format->flags, 0x481);
}

TEST_F(LiveMuxerTest, GetFrameGivesTheOldestPacketUntilItIsReleased) {
  TLiveMuxer muxer;
  Packet video(1000), audio(1000);
  video.pkt->pts = audio.pkt->pts = 1234567;
  // Only the low 32 bits are meant to come back: (1 << 32) + 40000 is expected to read as a
  // duration of 40000.
  video.pkt->duration = audio.pkt->duration = (int64_t{1} << 32) + 40000;  // kept to 32 bits
  muxer.AddPacket(true, video.pkt);
  muxer.AddPacket(false, audio.pkt);
  muxer.AddPacket(true, Packet(500).pkt);
  for (bool isVideo : {true, false}) {
    SCOPED_TRACE(isVideo ? "video" : "audio");
    AVPacket* first = nullptr;
    // A second GetFrame without a release must hand out the same oldest packet again.
    for (int call = 0; call < 2; ++call) {
      AVPacket* pkt = nullptr;
      uint8_t* data = nullptr;
      uint32_t size = 0;
      int64_t pts = 0;
      int32_t duration = 0;
      muxer.GetFrame(isVideo, pkt, data, size, pts, duration);
      ASSERT_NE(pkt, nullptr);
      if (call == 0) first = pkt;
      EXPECT_EQ(pkt, first);
      // Video is handed out without its first 4 bytes (1000 becomes 996, data at +4); audio comes
      // whole.
      EXPECT_EQ(size, isVideo ? 996u : 1000u);
      EXPECT_EQ(data, pkt->data + (isVideo ? 4 : 0));
      EXPECT_EQ(std::memcmp(data, (isVideo ? video : audio).pkt->data + (isVideo ? 4 : 0), size), 0);
      EXPECT_EQ(pts, 1234567);
      EXPECT_EQ(duration, 40000);
    }
    muxer.ReleasePkt(isVideo, first);
    muxer.ReleasePkt(isVideo, first);  // released already: left alone
  }
  // Only the first video packet was released, so the 500-byte one is still queued; the one audio
  // packet is gone.
  EXPECT_EQ(muxer.QueuedPackets(true), 1u);
  EXPECT_EQ(muxer.QueuedPackets(false), 0u);
}

TEST_F(LiveMuxerTest, VideoPacketsWithoutRoomForTheStartCodeAreNeverHandedOut) {
  TLiveMuxer muxer;
  int raised = 0;
  muxer.OnFrame = [&](TLiveMuxer*, bool, AVPacket*) { ++raised; };
  // Sizes 0 through 3 leave no room for the 4-byte start code, so they are neither queued nor
  // announced through OnFrame.
  for (int size = 0; size < 4; ++size) muxer.AddPacket(true, Packet(size).pkt);
  EXPECT_EQ(muxer.QueuedPackets(true), 0u);
  muxer.AddPacket(true, Packet(4).pkt);   // a start code alone: an empty frame
  muxer.AddPacket(false, Packet(2).pkt);  // audio has no start code
  EXPECT_EQ(muxer.QueuedPackets(true), 1u);
  EXPECT_EQ(muxer.QueuedPackets(false), 1u);
  // OnFrame is raised once for each queued packet: the 4-byte video packet and the audio one.
  EXPECT_EQ(raised, 2);
}

TEST_F(LiveMuxerTest, InactiveDropsPacketsAndGetFrameReturnsAtOnce) {
  TLiveMuxer muxer;
  muxer.SetActive(false);
  muxer.AddPacket(true, Packet(100).pkt);
  EXPECT_EQ(muxer.QueuedPackets(true), 0u);
  EXPECT_EQ(Oldest(muxer, true), nullptr);
  EXPECT_EQ(Oldest(muxer, false), nullptr);
}

TEST_F(LiveMuxerTest, AWaitingConsumerReturnsWhenAPacketComesOrTheMuxerIsMadeInactive) {
  for (bool addPacket : {true, false}) {
    SCOPED_TRACE(addPacket ? "a packet" : "inactive");
    TLiveMuxer muxer;
    std::atomic<bool> returned{false};
    AVPacket* got = nullptr;
    std::thread consumer([&] {
      got = Oldest(muxer, true);
      returned = true;
    });
    std::this_thread::sleep_for(50ms);  // the consumer waits on the empty list
    EXPECT_FALSE(returned);
    if (addPacket)
      muxer.AddPacket(true, Packet(100).pkt);
    else
      muxer.SetActive(false);
    // If the consumer never returns, making the muxer inactive releases it so that join cannot
    // hang. The expectation below then reports the failure.
    if (!WaitFor([&] { return returned.load(); })) muxer.SetActive(false);
    consumer.join();
    EXPECT_EQ(got != nullptr, addPacket);
  }
}

// The 31st video packet waits for room while audio goes on; each way of
// making room or ending the wait lets the producer go on.
TEST_F(LiveMuxerTest, AFullListMakesTheProducerWaitUntilRoomIsMade) {
  struct Case {
    const char* name;
    std::function<void(TLiveMuxer&, std::atomic<bool>& stop)> end;
    // Expected list sizes once the producer has gone on. With a release, 30 becomes 29, and the
    // waiting packet makes 30 again. A clear leaves only the waiting packet. Inactive drops it,
    // leaving 30. The stop keeps it, giving 31.
    size_t videoAfter, audioAfter;
  };
  const Case cases[] = {
      {"a video packet released",
       [](TLiveMuxer& m, std::atomic<bool>&) {
         m.ReleasePkt(false, Oldest(m, false));  // audio makes no room for video
         EXPECT_TRUE(m.WaitingForRoom());
         m.ReleasePkt(true, Oldest(m, true));
       },
       30, 0},
      {"the lists cleared", [](TLiveMuxer& m, std::atomic<bool>&) { m.Clear(); }, 1, 0},
      {"made inactive (the packet is dropped)", [](TLiveMuxer& m, std::atomic<bool>&) { m.SetActive(false); }, 30,
       1},
      {"the output's stop (the packet is kept)", [](TLiveMuxer&, std::atomic<bool>& stop) { stop = true; }, 31, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLiveMuxer muxer;
    std::atomic<bool> stop{false};
    // The callback reads `stop`, so setting it makes the callback return 1 and ends the producer's
    // wait.
    const AVIOInterruptCB interrupt{[](void* s) { return static_cast<std::atomic<bool>*>(s)->load() ? 1 : 0; },
                                    &stop};
    Add(muxer, true, 30);
    std::atomic<bool> added{false};
    std::thread producer([&] {
      // The 31st packet is numbered from 30, past the 30 packets already queued, and carries the
      // interrupt callback.
      muxer.AddPacket(true, Packet(100, 30).pkt, &interrupt);
      added = true;
    });
    ASSERT_TRUE(WaitFor([&] { return muxer.WaitingForRoom(); }));
    EXPECT_FALSE(added);
    EXPECT_EQ(muxer.QueuedPackets(true), 30u);
    muxer.AddPacket(false, Packet(100).pkt);  // returns at once: the audio list has room
    EXPECT_EQ(muxer.QueuedPackets(false), 1u);
    c.end(muxer, stop);
    // The same fallback as above, so that a producer still waiting can be joined.
    if (!WaitFor([&] { return added.load(); })) muxer.SetActive(false);
    producer.join();
    EXPECT_FALSE(muxer.WaitingForRoom());
    EXPECT_EQ(muxer.QueuedPackets(true), c.videoAfter);
    EXPECT_EQ(muxer.QueuedPackets(false), c.audioAfter);
  }
}

// ---- The packet writer --------------------------------------------------------------

TEST_F(LiveMuxerTest, TheWriterQueuesAudioAndVideoWithTimesInMicroseconds) {
  struct Case {
    AVMediaType type;
    AVRational timeBase;
    int64_t pts, duration;
    int64_t expectedPts, expectedDuration;
  };
  // Times are cut to microseconds. 3003/90000 s gives 33366.67, so 33366. 1/30 s gives 33333. 2/3
  // s gives 666666. 172800000 in 1/48000 gives 3600 s, which is 3600000000. 1024/48000 s gives
  // 21333.
  const Case cases[] = {
      {AVMEDIA_TYPE_VIDEO, {1, 90000}, 90000, 3003, 1000000, 33366},
      {AVMEDIA_TYPE_VIDEO, {1, 30}, 1, 1, 33333, 33333},
      {AVMEDIA_TYPE_AUDIO, {1, 3}, 2, 1, 666666, 333333},     // cut, not rounded
      {AVMEDIA_TYPE_AUDIO, {1, 48000}, 48000 * 3600, 1024, 3600000000, 21333},
      {AVMEDIA_TYPE_DATA, {1, 1000}, 5, 1, 0, 0},  // not queued
  };
  // The "live" format writes into the shared instance, not into a muxer of the test's own.
  TLiveMuxer& muxer = LiveMuxerInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.pts) + " in 1/" + std::to_string(c.timeBase.den));
    AVFormatContext* ctx = nullptr;
    ASSERT_GE(avlib::AllocOutputContext(&ctx, nullptr, "live", nullptr), 0);
    AVStream* st = avformat.avformat_new_stream(ctx, nullptr);
    st->codecpar->codec_type = c.type;
    // Data streams get a codec that is neither of the format's two, and their packets must reach
    // neither list.
    st->codecpar->codec_id = c.type == AVMEDIA_TYPE_VIDEO   ? AV_CODEC_ID_H264
                             : c.type == AVMEDIA_TYPE_AUDIO ? AV_CODEC_ID_PCM_S16LE
                                                            : AV_CODEC_ID_BIN_DATA;
    st->codecpar->width = 16;
    st->codecpar->height = 16;
    st->codecpar->sample_rate = 48000;
    avlib::avutil.av_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = c.timeBase;
    ASSERT_GE(avformat.avformat_write_header(ctx, nullptr), 0);
    // The header left the asked-for time base in place, so the expected microsecond values hold
    // for it.
    ASSERT_EQ(st->time_base.den, c.timeBase.den);
    Packet packet(1000);
    packet.pkt->pts = packet.pkt->dts = c.pts;
    packet.pkt->duration = c.duration;
    EXPECT_GE(avformat.av_interleaved_write_frame(ctx, packet.pkt), 0);
    EXPECT_GE(avformat.av_write_trailer(ctx), 0);
    avformat.avformat_free_context(ctx);
    const bool video = c.type == AVMEDIA_TYPE_VIDEO;
    // For the data case `video` is false, so this checks that the audio list stayed empty.
    ASSERT_EQ(muxer.QueuedPackets(video), c.type == AVMEDIA_TYPE_DATA ? 0u : 1u);
    if (c.type == AVMEDIA_TYPE_DATA) continue;
    AVPacket* pkt = Oldest(muxer, video);
    EXPECT_EQ(pkt->pts, c.expectedPts);
    EXPECT_EQ(pkt->duration, c.expectedDuration);
    EXPECT_EQ(pkt->dts, c.pts);  // left in the stream's time base
    muxer.ReleasePkt(video, pkt);
  }
}

// ---- Conversions ------------------------------------------------------------------------

// A packet as compared: times in microseconds, the bytes by their Adler-32
// as the ffmpeg program's framecrc output sums them.
struct Seen {
  int64_t pts, duration;
  int size;
  uint32_t sum;
  // The defaulted comparison covers all four fields; the operator below lets gtest print
  // mismatches.
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{pts " << s.pts << " duration " << s.duration << " size " << s.size << " sum " << s.sum << "}";
}

// Unlike plain Adler-32, `a` starts at 0 rather than 1, so an empty packet sums to 0. Reducing by
// 65521 at each step keeps both halves below 16 bits.
uint32_t Adler32From0(const uint8_t* data, int size) {
  uint32_t a = 0, b = 0;
  for (int i = 0; i < size; ++i) {
    a = (a + data[i]) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

int64_t CutToMicroseconds(int64_t value, int64_t num, int64_t den) {
  // The 128-bit product avoids overflow, for example 172800000 * 1000000. The division cuts toward
  // zero, as the muxer does.
  return static_cast<int64_t>(static_cast<__int128>(value) * num * 1000000 / den);
}

// The framecrc lines of the ffmpeg program, per stream index.
std::map<int, std::vector<Seen>> ReadFrameCrc(const std::string& path) {
  std::map<int, std::pair<int64_t, int64_t>> timeBases;
  std::map<int, std::vector<Seen>> streams;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    int index = 0;
    long long num = 0, den = 0;
    // "#tb" lines come before the packet lines and give each stream's time base. A packet line
    // whose stream has no such line makes at() below throw.
    if (std::sscanf(line.c_str(), "#tb %d: %lld/%lld", &index, &num, &den) == 3) timeBases[index] = {num, den};
    if (line.empty() || line[0] == '#') continue;
    long long dts = 0, pts = 0, duration = 0;
    int size = 0;
    unsigned sum = 0;
    // Lines without all six fields are skipped. dts is read but not kept, since the muxer's pts
    // and duration are what get compared.
    if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %d, 0x%x", &index, &dts, &pts, &duration, &size, &sum) != 6)
      continue;
    const auto [n, d] = timeBases.at(index);
    streams[index].push_back({CutToMicroseconds(pts, n, d), CutToMicroseconds(duration, n, d), size, sum});
  }
  return streams;
}

// A consumer thread that takes every packet of both lists and releases it.
class Consumer {
 public:
  explicit Consumer(TLiveMuxer& muxer) : muxer_(muxer) {
    // Each list gets its own thread, because GetFrame blocks per list.
    for (bool video : {true, false}) threads_.emplace_back([this, video] { TakeAll(video); });
  }
  // Ends the consumers (making the muxer inactive) and returns what they took.
  std::vector<Seen> Stop(bool video) {
    // Making the muxer inactive makes each waiting GetFrame return no packet, which ends TakeAll.
    // The muxer is made active again so that later conversions can queue.
    muxer_.SetActive(false);
    // A second Stop finds the threads already joined and only returns what was taken.
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    muxer_.SetActive(true);
    return video ? video_ : audio_;
  }
  // Joins the threads even when an assertion left the test early.
  ~Consumer() { Stop(true); }

 private:
  void TakeAll(bool video) {
    std::vector<Seen>& seen = video ? video_ : audio_;
    for (;;) {
      const protocols::TLiveFrame frame = muxer_.GetFrame(video);
      if (!frame.pkt) return;
      // Size and sum cover the whole packet, start code included, as framecrc sums it, rather than
      // the offset data GetFrame also offers.
      seen.push_back({frame.pts, frame.duration, frame.pkt->size, Adler32From0(frame.pkt->data, frame.pkt->size)});
      muxer_.ReleasePkt(video, frame.pkt);
    }
  }
  TLiveMuxer& muxer_;
  std::vector<Seen> video_, audio_;  // each written by its own thread, read after the join
  std::vector<std::thread> threads_;
};

class LiveConversionTest : public LiveMuxerTest {
 protected:
  static void SetUpTestSuite() {
    LiveMuxerTest::SetUpTestSuite();
    // The clip is made once per suite: 4 s of a 160x120 test pattern at 25 fps and a 440 Hz sine
    // at 16 kHz.
    clip_ = testing_support::TempDir() + "/clip.mkv";
    std::filesystem::create_directories(std::filesystem::path(clip_).parent_path());
    testing_support::fixtures::Ffmpeg(
        "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -f lavfi -i sine=frequency=440:sample_rate=16000:duration=4 "
        "-c:v libx264 -preset ultrafast -c:a pcm_s16le " + clip_);
  }
  static std::string clip_;
  // The encode both sides make of the clip.
  static constexpr const char* kEncode = "-c:v libx264 -preset veryfast -g 12 -c:a pcm_s16le";
  static constexpr int kVideoPackets = 100;  // 4 s at 25 fps

  void Start(convert::TAVConverter& c) {
    c.OnComplete = [this](convert::TAVConverter*) { completed_ = true; };
    c.OnError = [this](convert::TAVConverter*, const std::string& msg, const std::string& log, bool&) {
      error_ = msg + ": " + log;
    };
    // The output is the "live" format, whose packets go to the shared muxer.
    c.Convert("-i " + clip_ + " " + kEncode + " -f live live");
  }
  std::atomic<bool> completed_{false};
  std::string error_;
};
std::string LiveConversionTest::clip_;

TEST_F(LiveConversionTest, PacketsAreThoseTheFfmpegProgramMakesOfTheSameEncode) {
  // A sibling of the temporary directory, removed once it has been read.
  const std::string reference = testing_support::TempDir() + "-reference.crc";
  testing_support::fixtures::Ffmpeg("-i " + clip_ + " " + kEncode + " -f framecrc " + reference);
  const std::map<int, std::vector<Seen>> expected = ReadFrameCrc(reference);
  std::filesystem::remove(reference);
  // Stream 0 is the video and stream 1 the audio, matching the two Stop calls below.
  ASSERT_EQ(expected.size(), 2u);
  ASSERT_EQ(expected.at(0).size(), size_t{kVideoPackets});

  // Started before the conversion, so packets are taken as they come and neither list fills.
  Consumer consumer(LiveMuxerInstance());
  convert::TAVConverter c;
  Start(c);
  EXPECT_TRUE(testing_support::PumpUntil([&] { return !c.ThreadRunning(); }, 60s));
  EXPECT_TRUE(completed_) << error_;
  EXPECT_EQ(consumer.Stop(true), expected.at(0));
  EXPECT_EQ(consumer.Stop(false), expected.at(1));
}

TEST_F(LiveConversionTest, WithoutAConsumerTheConversionWaitsAtTheLimitsThenGoesOn) {
  TLiveMuxer& muxer = LiveMuxerInstance();
  convert::TAVConverter c;
  Start(c);
  // At 25 fps the 30-packet video list fills long before the 300-packet audio list, and the
  // converter's thread then blocks.
  ASSERT_TRUE(testing_support::PumpUntil([&] { return muxer.WaitingForRoom(); }, kGiveUp));
  testing_support::PumpFor(200ms);  // it stays waiting: nothing more is queued
  EXPECT_TRUE(muxer.WaitingForRoom());
  EXPECT_EQ(muxer.QueuedPackets(true), 30u);
  EXPECT_LT(muxer.QueuedPackets(false), 300u);
  EXPECT_TRUE(c.ThreadRunning());
  // Draining the lists lets the blocked writer go on; all 100 video packets must still arrive.
  Consumer consumer(muxer);
  EXPECT_TRUE(testing_support::PumpUntil([&] { return !c.ThreadRunning(); }, 60s));
  EXPECT_TRUE(completed_) << error_;
  EXPECT_EQ(consumer.Stop(true).size(), size_t{kVideoPackets});
}

TEST_F(LiveConversionTest, AStopEndsAConversionWaitingForRoom) {
  TLiveMuxer& muxer = LiveMuxerInstance();
  convert::TAVConverter c;
  Start(c);
  ASSERT_TRUE(testing_support::PumpUntil([&] { return muxer.WaitingForRoom(); }, kGiveUp));
  // The stop has to end the wait for room itself; nothing here makes room or makes the muxer
  // inactive first.
  c.Stop();
  const bool ended = testing_support::PumpUntil([&] { return !c.ThreadRunning(); }, kGiveUp);
  EXPECT_TRUE(ended) << "the conversion went on waiting after the stop";
  if (!ended) muxer.SetActive(false);  // so that the test ends
  EXPECT_TRUE(testing_support::PumpUntil([&] { return !c.ThreadRunning(); }, kGiveUp));
  // A stop ends the conversion without raising OnError.
  EXPECT_EQ(error_, "");
}

}  // namespace
