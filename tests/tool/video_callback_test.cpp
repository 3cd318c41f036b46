// The video callback: every output picture arrives as packed BGRA with
// rising time stamps; a picture the callback changes (and says so) is the
// one encoded; with the slot empty no picture is converted at all.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tool_harness.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

std::atomic<int> g_bgraConverters{0};

}  // namespace

// Counts the converters made for BGRA output: the library makes one exactly
// when it shows pictures to the video callback. The call goes on to libswscale.
extern "C" SwsContext* sws_getCachedContext(SwsContext* context, int srcW, int srcH, AVPixelFormat srcFormat,
                                            int dstW, int dstH, AVPixelFormat dstFormat, int flags,
                                            SwsFilter* srcFilter, SwsFilter* dstFilter, const double* param) {
  using Real = SwsContext* (*)(SwsContext*, int, int, AVPixelFormat, int, int, AVPixelFormat, int, SwsFilter*,
                               SwsFilter*, const double*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sws_getCachedContext"));
  if (dstFormat == AV_PIX_FMT_BGRA) ++g_bgraConverters;
  return real(context, srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param);
}

namespace {

using namespace tool_harness;

struct Pictures {
  bool paint = false;  // fill each picture red and answer modified
  int count = 0, notBgra = 0, notPacked = 0, backwards = 0;
  double last = -1;
  int completes = 0;

  static int32_t Query(void*, int32_t*) { return 0; }
  static void Progress(void*, double, double) {}
  static void Complete(void* c) { ++static_cast<Pictures*>(c)->completes; }
  static void Error(void*) {}
  static void Picture(void* c, AVFrame* frame, double seconds, int32_t* modified) {
    auto* p = static_cast<Pictures*>(c);
    ++p->count;
    p->notBgra += frame->format != AV_PIX_FMT_BGRA;
    p->notPacked += frame->linesize[0] != frame->width * 4;
    p->backwards += seconds <= p->last;
    p->last = seconds;
    if (!p->paint) return;
    uint8_t* pixel = frame->data[0];
    for (int i = 0; i < frame->width * frame->height; ++i, pixel += 4) {
      pixel[0] = 0;    // blue
      pixel[1] = 0;    // green
      pixel[2] = 255;  // red
      pixel[3] = 255;
    }
    *modified = 1;
  }
  int Run(const std::string& args, bool withCallback) {
    TConvertCallbacks cb{this, 0, 1, Query, Progress, withCallback ? Picture : nullptr, nullptr, Complete, Error};
    return RunTool(args, &cb);
  }
};

class VideoCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::TempDir();
    std::filesystem::create_directories(dir_);
    input_ = dir_ + "/in.mkv";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v ffv1 '" + input_ + "'"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The decoded pictures of a file as RGB bytes.
  static std::string Rgb(const std::string& path) {
    return Capture(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -i '" + path +
                   "' -f rawvideo -pix_fmt rgb24 -");
  }
  std::string dir_, input_;
};

TEST_F(VideoCallbackTest, PicturesArriveAsBgraWithRisingTimesAndLeaveTheOutputAlone) {
  const std::string withCallback = dir_ + "/with.mkv", without = dir_ + "/without.mkv";
  Pictures p;
  EXPECT_EQ(p.Run("-i " + input_ + " -c:v ffv1 " + withCallback, true), 0);
  EXPECT_EQ(p.completes, 1);
  EXPECT_EQ(p.count, 25);  // one per output picture
  EXPECT_EQ(p.notBgra, 0);
  EXPECT_EQ(p.notPacked, 0);
  EXPECT_EQ(p.backwards, 0);
  EXPECT_NEAR(p.last, 0.96, 1e-9);
  Pictures q;
  EXPECT_EQ(q.Run("-i " + input_ + " -c:v ffv1 " + without, false), 0);
  EXPECT_EQ(Rgb(withCallback), Rgb(without));
}

TEST_F(VideoCallbackTest, APaintedPictureIsWhatGetsEncoded) {
  // An RGB encoder format keeps the red exactly; a YUV one within rounding.
  const struct {
    const char* options;
    int tolerance;
  } cases[] = {{"-c:v ffv1", 0}, {"-c:v ffv1 -pix_fmt yuv420p", 3}, {"-c:v mpeg4 -q:v 2", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = dir_ + "/red.nut";
    Pictures p;
    p.paint = true;
    EXPECT_EQ(p.Run("-i " + input_ + " " + c.options + " " + out, true), 0);
    EXPECT_EQ(p.count, 25);
    const std::string rgb = Rgb(out);
    ASSERT_EQ(rgb.size(), 160u * 120u * 3u * 25u);
    int worst = 0;
    for (size_t i = 0; i < rgb.size(); i += 3) {
      worst = std::max(worst, 255 - static_cast<uint8_t>(rgb[i]));
      worst = std::max(worst, static_cast<int>(static_cast<uint8_t>(rgb[i + 1])));
      worst = std::max(worst, static_cast<int>(static_cast<uint8_t>(rgb[i + 2])));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST_F(VideoCallbackTest, AnEmptySlotConvertsNothing) {
  Pictures p;
  g_bgraConverters = 0;
  EXPECT_EQ(p.Run("-i " + input_ + " -c:v ffv1 " + dir_ + "/plain.mkv", false), 0);
  EXPECT_EQ(p.completes, 1);
  EXPECT_EQ(g_bgraConverters, 0);
  EXPECT_EQ(p.Run("-i " + input_ + " -c:v ffv1 " + dir_ + "/shown.mkv", true), 0);
  EXPECT_GT(g_bgraConverters, 0);
}

}  // namespace
