// The bitmap capture devices on the real media libraries, player and
// converter: the stream they describe, pictures recorded exactly as the host
// drew them with wall-clock times, pacing by the host's readiness, stops that
// end a wait, and refused addresses, resized bitmaps and failing callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "avlib/avlib.h"
#include "convert/convert.h"
#include "devices/devices.h"
#include "player/player.h"
#include "player/refused_open.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;
using devices::TBitmapCapSource;
using devices::TBitmapCapUrl;
using Bytes = std::vector<uint8_t>;

// Picture `k`: every byte depends on the picture, the position and the
// channel, alpha included, so a swapped channel, a shifted row or another
// picture all show.
Bytes Picture(int k, int width, int height) {
  // Four bytes per pixel; the casts wrap each value modulo 256.
  Bytes bytes(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 4];
      // For example, k = 1 at x = 2, y = 3 gives the bytes 9, 16, 7 and 238.
      p[0] = static_cast<uint8_t>(x + 7 * k);
      p[1] = static_cast<uint8_t>(y + 13 * k);
      p[2] = static_cast<uint8_t>(x * y + k);
      p[3] = static_cast<uint8_t>(255 - 17 * k);
    }
  return bytes;
}

void Draw(platform::Bitmap& bitmap, int k) {
  // Draws at the bitmap's own size, so the picture always fills it exactly.
  const Bytes picture = Picture(k, bitmap.Width(), bitmap.Height());
  avlib::CopyBufferToBitmap(picture.data(), bitmap, bitmap.Width(), bitmap.Height());
}

// Which picture `data` is (of 0..count-1), or -1.
int PictureIndex(const uint8_t* data, size_t size, int width, int height, int count) {
  // Each candidate is generated again and compared; a size mismatch or a torn mix of two pictures
  // matches none and gives -1.
  for (int k = 0; k < count; ++k) {
    const Bytes picture = Picture(k, width, height);
    if (size == picture.size() && std::equal(picture.begin(), picture.end(), data)) return k;
  }
  return -1;
}

// The lines the media library logs on this thread.
class LogLines : public avlib::IAVLogger {
 public:
  // A mutex guards the text, because lines may be logged from another thread while the test reads
  // Text.
  void DoLog(int, const std::string& text) override {
    std::lock_guard lock(mutex_);
    text_ += text + "\n";
  }
  int GetAVLogLevel() override { return AV_LOG_INFO; }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;  // guards text_
  std::string text_;
};

// A device opened directly through the program's registry.
struct Device {
  AVFormatContext* ctx = nullptr;
  int opened = 0;
  // `opened` keeps OpenInput's result; the tests expect 0 on success.
  Device(const char* format, const std::string& url) {
    opened = avlib::OpenInput(&ctx, url.c_str(), avlib::FindInputFormat(format), nullptr);
  }
  // CloseInput runs even when the open failed.
  ~Device() { avlib::CloseInput(&ctx); }
  int Read(AVPacket* pkt) {
    // Releases the previous packet before the next read reuses the same AVPacket.
    avlib::avcodec.av_packet_unref(pkt);
    return avlib::avformat.av_read_frame(ctx, pkt);
  }
};

struct Packet {
  AVPacket* p = avlib::avcodec.av_packet_alloc();
  ~Packet() { avlib::avcodec.av_packet_free(&p); }
};

// A source that hands out pictures 0, 1, ... of its own, each once, when
// `ready` says so, and counts how often it was asked.
struct PictureSource {
  // `reference` is what the source declares through Bitmap; `current` is redrawn with each new
  // picture and handed out.
  platform::Bitmap reference;
  platform::Bitmap current;
  TBitmapCapSource source;
  std::atomic<int> handedOut{0};
  std::atomic<int> asked{0};
  PictureSource(int width, int height, std::function<bool(int handed)> ready)
      : reference(width, height), current(width, height) {
    source.Bitmap = &reference;
    // Every call counts in `asked`; only a ready call draws and hands out a picture, so the n-th
    // picture handed out is picture n.
    source.GetBitmap = [this, ready](platform::Bitmap*& bitmap, bool& isReady) {
      ++asked;
      isReady = ready(handedOut);
      if (!isReady) return;
      Draw(current, handedOut++);
      bitmap = &current;
    };
  }
};

class BitmapCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    avlib::LoadAVLibraries();
    devices::RegisterDevices();
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// The packets of a recording, with the stream's pixel format.
struct Recording {
  // Stays AV_PIX_FMT_NONE with no pictures when the file cannot be opened or does not hold exactly
  // one stream, so the size checks in the tests fail.
  int format = AV_PIX_FMT_NONE;
  int width = 0, height = 0;
  std::vector<Bytes> pictures;
  std::vector<int64_t> pts;
};

Recording ReadRecording(const std::string& path) {
  Recording r;
  AVFormatContext* ctx = nullptr;
  if (avlib::OpenInput(&ctx, path.c_str(), nullptr, nullptr) < 0) return r;
  if (avlib::avformat.avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams == 1) {
    const AVCodecParameters* par = ctx->streams[0]->codecpar;
    r.format = par->format;
    r.width = par->width;
    r.height = par->height;
    Packet pkt;
    while (avlib::avformat.av_read_frame(ctx, pkt.p) >= 0) {
      // The bytes are copied out because the unref below frees the packet's data.
      r.pictures.emplace_back(pkt.p->data, pkt.p->data + pkt.p->size);
      r.pts.push_back(pkt.p->pts);
      avlib::avcodec.av_packet_unref(pkt.p);
    }
  }
  avlib::CloseInput(&ctx);
  return r;
}

// Converts through the tool library to raw BGRA video in NUT (decoded and
// encoded again, so a wrong pixel format shows), until `stopWhen` holds (then
// stops it) or the run ends.
struct ConverterRun {
  bool errors = false;
  std::string log;
  bool ended = false;
};
ConverterRun Record(const char* format, const std::string& url, const std::string& out, const std::string& extra,
                    const std::function<bool()>& stopWhen) {
  ConverterRun run;
  convert::TAVConverter c;
  // Errors and log lines collect in one text, so a failed expectation prints what the tool
  // reported.
  c.OnError = [&](convert::TAVConverter*, const std::string& msg, const std::string& log, bool&) {
    run.errors = true;
    run.log += msg + " " + log + "\n";
  };
  c.OnLog = [&](convert::TAVConverter*, int, const std::string& line) { run.log += line + "\n"; };
  // Re-encoding to raw BGRA means a device that described another pixel format would produce
  // pictures that no longer match.
  c.Convert(std::string("-f ") + format + " -i " + url + extra + " -c:v rawvideo -pix_fmt bgra -f nut \"" + out + "\"");
  // Without a condition the run must end on its own, through -t or through failure.
  if (stopWhen) {
    PumpUntil(stopWhen, 20s);
    c.Stop();
  }
  // `ended` is false when the thread is still running after 20 s.
  run.ended = PumpUntil([&] { return !c.ThreadRunning(); }, 20s);
  return run;
}

TEST_F(BitmapCaptureTest, A640x480BitmapGivesRawBgraVideoOfWholePicturesAtWallClockTimes) {
  platform::Bitmap bitmap(640, 480);
  Draw(bitmap, 3);
  TBitmapCapUrl bitmapUrl(bitmap);
  PictureSource handing(640, 480, [](int) { return true; });
  TBitmapCapUrl sourceUrl(handing.source);
  struct Case {
    const char* format;
    std::string url;
    std::function<int(int read)> expected;  // the picture of each packet
  };
  // bmpcap captures the same fixed bitmap each time, so every packet is picture 3; bmpcap2 asks
  // the callback, which hands out 0, 1, 2.
  const Case cases[] = {{"bmpcap", bitmapUrl.Url(), [](int) { return 3; }},
                        {"bmpcap2", sourceUrl.Url(), [](int read) { return read; }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Device d(c.format, c.url);
    ASSERT_EQ(d.opened, 0);
    ASSERT_EQ(d.ctx->nb_streams, 1u);
    const AVStream* st = d.ctx->streams[0];
    EXPECT_EQ(st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(st->codecpar->codec_id, AV_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(st->codecpar->format, AV_PIX_FMT_BGRA);
    EXPECT_EQ(st->codecpar->bits_per_coded_sample, 32);
    EXPECT_EQ(st->codecpar->width, 640);
    EXPECT_EQ(st->codecpar->height, 480);
    EXPECT_EQ(st->avg_frame_rate.num, 30000);
    EXPECT_EQ(st->avg_frame_rate.den, 1001);
    EXPECT_EQ(st->time_base.num, 1);
    // A time base of 1/1000000 makes pts microseconds, the unit of av_gettime.
    EXPECT_EQ(st->time_base.den, 1000000);
    EXPECT_EQ(st->pts_wrap_bits, 64);
    Packet pkt;
    int64_t last = 0;
    for (int i = 0; i < 3; ++i) {
      const int64_t before = avlib::avutil.av_gettime();
      ASSERT_GE(d.Read(pkt.p), 0);
      const int64_t after = avlib::avutil.av_gettime();
      // 640 × 480 × 4 bytes = 1228800: one whole BGRA picture with no row padding.
      ASSERT_EQ(pkt.p->size, 1228800);
      EXPECT_EQ(PictureIndex(pkt.p->data, pkt.p->size, 640, 480, 4), c.expected(i)) << "packet " << i;
      // pts is the wall-clock time taken during the read, between the two readings around it.
      EXPECT_GE(pkt.p->pts, before);
      EXPECT_LE(pkt.p->pts, after);
      EXPECT_GT(pkt.p->pts, last);
      last = pkt.p->pts;
    }
  }
}

TEST_F(BitmapCaptureTest, AHostReadyEvery100msGivesAPacketEvery100ms) {
  Clock::time_point lastReady = Clock::now();
  PictureSource handing(32, 24, [&](int) {
    if (Clock::now() - lastReady < 100ms) return false;
    lastReady = Clock::now();
    return true;
  });
  TBitmapCapUrl url(handing.source);
  Device d("bmpcap2", url.Url());
  ASSERT_EQ(d.opened, 0);
  Packet pkt;
  std::vector<int64_t> pts;
  for (int i = 0; i < 6; ++i) {
    ASSERT_GE(d.Read(pkt.p), 0);
    EXPECT_EQ(PictureIndex(pkt.p->data, pkt.p->size, 32, 24, 6), i);
    pts.push_back(pkt.p->pts);
  }
  // 90000 µs leaves 10 ms of slack below the 100 ms the host waits between ready answers.
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_GE(pts[i] - pts[i - 1], 90000) << "packet " << i;
  EXPECT_LT((pts.back() - pts.front()) / 5, 300000);
  // Polled in between (every 20 ms), not asked in a busy loop.
  EXPECT_GE(handing.asked, 6 * 2);
  EXPECT_LE(handing.asked, 6 * 10);
}

TEST_F(BitmapCaptureTest, TheConverterRecordsEachPictureTheCallbackHandsOutThenItsStopEndsTheWait) {
  constexpr int kPictures = 6;
  Clock::time_point lastReady = Clock::now();
  PictureSource handing(64, 48, [&](int handed) {
    if (handed >= kPictures || Clock::now() - lastReady < 40ms) return false;
    lastReady = Clock::now();
    return true;
  });
  TBitmapCapUrl url(handing.source);
  const std::string out = dir_ + "/callback.nut";
  int askedWhenAllOut = 0;
  // Stopped once the reader has waited a while for a picture that never comes.
  const ConverterRun run = Record("bmpcap2", url.Url(), out, "", [&] {
    if (handing.handedOut < kPictures) return false;
    // Records the ask count the first time all pictures are out; it is at least 6 by then, so 0
    // can serve as unset. The stop follows five more fruitless asks.
    if (!askedWhenAllOut) askedWhenAllOut = handing.asked;
    return handing.asked > askedWhenAllOut + 5;
  });
  ASSERT_TRUE(run.ended) << "the stop did not end the wait";
  EXPECT_FALSE(run.errors) << run.log;
  const Recording r = ReadRecording(out);
  EXPECT_EQ(r.format, AV_PIX_FMT_BGRA);
  // Exactly six: waiting for a picture that never comes must not repeat the last one.
  ASSERT_EQ(r.pictures.size(), static_cast<size_t>(kPictures)) << run.log;
  for (int k = 0; k < kPictures; ++k) {
    EXPECT_EQ(PictureIndex(r.pictures[k].data(), r.pictures[k].size(), 64, 48, kPictures), k) << "frame " << k;
    if (k > 0) {
      EXPECT_GT(r.pts[k], r.pts[k - 1]);
    }
  }
}

// The host draws a new picture every 30 ms under the capture lock while the
// converter records for half a second.
void HostDrawsPictures(platform::Bitmap& bitmap, const std::atomic<bool>& stop, int count) {
  // Starts at 1 because picture 0 is drawn before capture begins; `stop` ends the loop early once
  // the run is over.
  platform::SetThreadName("HostDrawsPictures");
  for (int k = 1; k < count && !stop; ++k) {
    std::this_thread::sleep_for(30ms);
    // Drawing under BitmapCapLock means a capture never sees a half-drawn picture.
    std::lock_guard lock(devices::BitmapCapLock);
    Draw(bitmap, k);
  }
}

TEST_F(BitmapCaptureTest, TheConverterRecordsSnapshotsOfWholePicturesInTheOrderTheHostDrewThem) {
  constexpr int kPictures = 40;
  platform::Bitmap bitmap(64, 48);
  Draw(bitmap, 0);
  TBitmapCapUrl url(bitmap);
  std::atomic<bool> stop{false};
  std::thread host(HostDrawsPictures, std::ref(bitmap), std::cref(stop), kPictures);
  const std::string out = dir_ + "/snapshot.nut";
  // -t 0.5 ends the run by itself, so no stop condition is given.
  const ConverterRun run = Record("bmpcap", url.Url(), out, " -t 0.5", nullptr);
  stop = true;
  host.join();
  ASSERT_TRUE(run.ended);
  EXPECT_FALSE(run.errors) << run.log;
  const Recording r = ReadRecording(out);
  EXPECT_EQ(r.format, AV_PIX_FMT_BGRA);
  ASSERT_GE(r.pictures.size(), 2u) << run.log;
  int last = 0;
  for (size_t i = 0; i < r.pictures.size(); ++i) {
    const int k = PictureIndex(r.pictures[i].data(), r.pictures[i].size(), 64, 48, kPictures);
    // Snapshots may repeat a picture but never go back, and a torn one gives -1, which fails
    // against last ≥ 0.
    ASSERT_GE(k, last) << "frame " << i << " is not a whole picture drawn after the one before";
    last = k;
    if (i > 0) {
      EXPECT_GT(r.pts[i], r.pts[i - 1]);
    }
  }
  EXPECT_GT(last, 0) << "the host's changes were not captured";
}

// Addresses that name no registered object of the format's kind.
TEST_F(BitmapCaptureTest, AddressesOfNothingRegisteredAreRefusedByPlayerAndConverter) {
  platform::Bitmap bitmap(16, 16);
  // A source whose callback never hands out anything; here it only needs to be registered.
  TBitmapCapSource source{&bitmap, [](platform::Bitmap*&, bool&) {}};
  TBitmapCapUrl sourceUrl(source);
  std::string stale;
  {
    // By the end of this block both the temporary TBitmapCapUrl and the bitmap are gone, so
    // `stale` names an address the test expects refused.
    platform::Bitmap gone(16, 16);
    stale = TBitmapCapUrl(gone).Url();
  }
  struct Case {
    const char* format;
    std::string url;
    const char* logged;
  };
  const Case cases[] = {
      {"bmpcap", stale, "does not name a registered bitmap"},
      {"bmpcap", sourceUrl.Url(), "does not name a registered bitmap"},  // another kind
      {"bmpcap", "0", "does not name a registered bitmap"},
      {"bmpcap", "12abc", "does not name a registered bitmap"},
      {"bmpcap", "-16", "does not name a registered bitmap"},
      {"bmpcap", "18446744073709551615", "does not name a registered bitmap"},
      {"bmpcap", "18446744073709551616", "does not name a registered bitmap"},  // past 64 bits
      {"bmpcap2", std::to_string(reinterpret_cast<uintptr_t>(&bitmap)), "does not name a registered bitmap source"},
      {"bmpcap2", "99999999999999999999999", "does not name a registered bitmap source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.url);
    player_test::ExpectOpenRefused(c.url, c.format, c.logged);
    // Quoted in the command line so each address reaches the device as one argument.
    const ConverterRun run = Record(c.format, "\"" + c.url + "\"", dir_ + "/refused.nut", "", nullptr);
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(run.errors);
    EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
  }
}

// A bitmap that changes size while it is captured fails the read with a
// clear error: its pixels and the packet are never overrun.
TEST_F(BitmapCaptureTest, ABitmapThatChangesSizeWhileCapturedFailsTheRead) {
  // A larger size, a smaller one, and one that differs in height only.
  for (const auto& [width, height] : {std::pair{80, 60}, std::pair{16, 12}, std::pair{40, 61}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    platform::Bitmap bitmap(40, 30);
    Draw(bitmap, 1);
    TBitmapCapUrl bitmapUrl(bitmap);
    platform::Bitmap resized(40, 30);
    bool handResized = false;
    // Hands out `resized` once the switch is set, otherwise the bitmap it declared.
    TBitmapCapSource source{&bitmap, [&](platform::Bitmap*& b, bool& ready) {
                              b = handResized ? &resized : &bitmap;
                              ready = true;
                            }};
    TBitmapCapUrl sourceUrl(source);
    auto logs = std::make_shared<LogLines>();
    // The reads run on this thread, so the device's log lines reach `logs`.
    avlib::RegisterLogger(avlib::CurrentThreadId(), logs);
    for (const char* format : {"bmpcap", "bmpcap2"}) {
      Device d(format, std::string(format) == "bmpcap" ? bitmapUrl.Url() : sourceUrl.Url());
      ASSERT_EQ(d.opened, 0);
      Packet pkt;
      // The first read succeeds at the declared 40 × 30.
      ASSERT_GE(d.Read(pkt.p), 0);
      {
        std::lock_guard lock(devices::BitmapCapLock);
        resized.SetSize(width, height);
        // bmpcap reads its bitmap directly, so that bitmap itself is resized; bmpcap2 is handed
        // `resized` instead.
        if (std::string(format) == "bmpcap") bitmap.SetSize(width, height);
        handResized = true;
      }
      EXPECT_EQ(d.Read(pkt.p), AVERROR_INPUT_CHANGED);
      // Restores both paths before the other format's turn.
      handResized = false;
      bitmap.SetSize(40, 30);
    }
    avlib::UnregisterLogger(avlib::CurrentThreadId());
    // The logged message names the old size and the new one.
    EXPECT_NE(logs->Text().find("changed size from 40x30 to " + std::to_string(width) + "x" + std::to_string(height)),
              std::string::npos)
        << logs->Text();
  }
}

TEST_F(BitmapCaptureTest, ACallbackThatThrowsFailsTheReadWithItsMessage) {
  platform::Bitmap bitmap(8, 8);
  TBitmapCapSource source{&bitmap, [](platform::Bitmap*&, bool&) { throw std::runtime_error("no picture today"); }};
  TBitmapCapUrl url(source);
  auto logs = std::make_shared<LogLines>();
  avlib::RegisterLogger(avlib::CurrentThreadId(), logs);
  {
    Device d("bmpcap2", url.Url());
    ASSERT_EQ(d.opened, 0);
    Packet pkt;
    // The callback's exception fails the read with AVERROR_EXTERNAL, and its message is logged
    // after a "GetBitmap failed:" prefix.
    EXPECT_EQ(d.Read(pkt.p), AVERROR_EXTERNAL);
  }
  avlib::UnregisterLogger(avlib::CurrentThreadId());
  EXPECT_NE(logs->Text().find("GetBitmap failed: no picture today"), std::string::npos) << logs->Text();
}

TEST_F(BitmapCaptureTest, ClosingThePlayerEndsTheWaitForAPictureThatNeverComes) {
  // A source that is never ready, so the reader waits for good.
  PictureSource never(32, 24, [](int) { return false; });
  TBitmapCapUrl url(never.source);
  player::TAVPlayer p;
  p.SetInputFormat("bmpcap2");
  p.OpenMovie(url.Url(), false, false);
  // More than five asks show that the reader is polling, waiting for a picture.
  ASSERT_TRUE(PumpUntil([&] { return never.asked > 5; }, 10s));
  const auto start = Clock::now();
  p.CloseMovie();
  EXPECT_LT(Clock::now() - start, 5s) << "the close waited for the read";
  const int asked = never.asked;
  PumpFor(100ms);
  // No further asks once the close has returned: the polling ended with it.
  EXPECT_EQ(never.asked, asked) << "still asked after the close";
}

}  // namespace
