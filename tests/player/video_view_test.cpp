// The Qt view: what it paints for the pictures, sizes and clears it is given
// (grabbed under the offscreen platform), and pictures from a real movie.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <cmath>
#include <memory>

#include "avlib/avlib.h"
#include "player/player.h"
#include "player/video_view.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace {

using player::TAVPlayer;
using player::VideoView;
using namespace std::chrono_literals;
using namespace testing_support;

constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kBlack = 0x000000, kGreen = 0x00FF00;

struct FrameDeleter {
  void operator()(AVFrame* frame) const { avlib::avutil.av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A picture whose left half is `left` and right half `right` (0xRRGGBB), in
// BGRA or in planar YUV 4:2:0 (BT.601, limited range, as decoders give it).
FramePtr TwoHalves(AVPixelFormat format, int width, int height, uint32_t left, uint32_t right) {
  FramePtr frame(avlib::avutil.av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  EXPECT_EQ(avlib::avutil.av_frame_get_buffer(frame.get(), 0), 0);
  auto colour = [&](int x) { return x < width / 2 ? left : right; };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t c = colour(x);
      const double r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
      if (format == AV_PIX_FMT_BGRA) {
        reinterpret_cast<uint32_t*>(frame->data[0] + y * frame->linesize[0])[x] = 0xFF000000u | c;
        continue;
      }
      frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
      if (x % 2 || y % 2) continue;
      frame->data[1][y / 2 * frame->linesize[1] + x / 2] =
          static_cast<uint8_t>(128 + (-37.797 * r - 74.203 * g + 112 * b) / 255);
      frame->data[2][y / 2 * frame->linesize[2] + x / 2] =
          static_cast<uint8_t>(128 + (112 * r - 93.786 * g - 18.214 * b) / 255);
    }
  return frame;
}

// Whether the pixel at (x, y) of `image` is `rgb` within `tolerance` per channel.
::testing::AssertionResult ColourAt(const QImage& image, int x, int y, uint32_t rgb, int tolerance = 24) {
  const QColor c = image.pixelColor(x, y);
  const int r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
  if (std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance && std::abs(c.blue() - b) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << x << "," << y << ") is " << c.name().toStdString() << ", expected #"
                                       << std::hex << rgb;
}

class VideoViewTest : public ::testing::Test {
 protected:
  TAVPlayer player;
};

struct Picture {
  const char* name;
  AVPixelFormat format;
  bool rgbMode;
  AVRational sar;
  QRect expected;  // where it is painted in a 400 x 200 view
};

class VideoViewPictureTest : public VideoViewTest, public ::testing::WithParamInterface<Picture> {};

TEST_P(VideoViewPictureTest, PaintsThePictureLetterboxed) {
  const Picture& p = GetParam();
  player.SetRGBMode(p.rgbMode);
  VideoView view(player);
  view.resize(400, 200);
  FramePtr frame = TwoHalves(p.format, 160, 120, kRed, kBlue);
  frame->sample_aspect_ratio = p.sar;
  view.ShowFrame(frame.get());
  frame.reset();  // the view keeps its own copy
  EXPECT_EQ(view.PictureRect(), p.expected);
  const QImage shot = view.grab().toImage();
  const QRect r = p.expected;
  const int midY = r.center().y();
  EXPECT_TRUE(ColourAt(shot, r.left() + r.width() / 4, midY, kRed));
  EXPECT_TRUE(ColourAt(shot, r.left() + r.width() * 3 / 4, midY, kBlue));
  // The bars, on whichever sides they are.
  if (r.left() > 0) {
    EXPECT_TRUE(ColourAt(shot, r.left() / 2, midY, kBlack, 0));
    EXPECT_TRUE(ColourAt(shot, (r.right() + 400) / 2, midY, kBlack, 0));
  } else {
    EXPECT_TRUE(ColourAt(shot, 200, r.top() / 2, kBlack, 0));
    EXPECT_TRUE(ColourAt(shot, 200, (r.bottom() + 200) / 2, kBlack, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, VideoViewPictureTest,
    ::testing::Values(
        // 4:3 in a 2:1 view: bars left and right, 267 wide.
        Picture{"Bgra", AV_PIX_FMT_BGRA, true, {1, 1}, QRect(66, 0, 267, 200)},
        // Pixels twice as wide as high: 8:3, bars above and below.
        Picture{"BgraWidePixels", AV_PIX_FMT_BGRA, true, {2, 1}, QRect(0, 25, 400, 150)},
        // YUV mode: converted for painting.
        Picture{"Yuv420p", AV_PIX_FMT_YUV420P, false, {0, 1}, QRect(66, 0, 267, 200)}),
    [](const ::testing::TestParamInfo<Picture>& info) { return std::string(info.param.name); });

TEST_F(VideoViewTest, ANullSizeOrAClearBlanksIt) {
  VideoView view(player);
  view.resize(200, 100);
  FramePtr frame = TwoHalves(AV_PIX_FMT_BGRA, 64, 32, kRed, kRed);
  view.ShowFrame(frame.get());
  view.SetFrameSize(0, 0);
  EXPECT_TRUE(view.PictureRect().isEmpty());
  EXPECT_TRUE(ColourAt(view.grab().toImage(), 100, 50, kBlack, 0));

  view.ShowFrame(frame.get());
  view.Clear(0xFF000000u | kGreen);
  const QImage shot = view.grab().toImage();
  EXPECT_TRUE(ColourAt(shot, 100, 50, kGreen, 0));
  EXPECT_TRUE(ColourAt(shot, 2, 2, kGreen, 0));
}

// A view that paints each picture onto a bitmap with DrawVideo, as the
// player's hosts are meant to.
struct DrawingView : player::IAVView {
  explicit DrawingView(TAVPlayer& p) : player(p) {}
  void ShowFrame(AVFrame* AFrame) override {
    player.DrawVideo(surface, AFrame);
    ++pictures;
  }
  void SetFrameSize(int32_t, int32_t) override {}
  void Clear(uint32_t) override {}
  TAVPlayer& player;
  platform::Bitmap surface;
  int pictures = 0;
};

struct AlphaSource {
  const char* name;
  const char* pixelFormat;  // of the stored pictures (rawvideo in NUT)
  bool opaque;              // whether the painted pixels come out opaque
};

class DrawVideoAlphaTest : public VideoViewTest, public ::testing::WithParamInterface<AlphaSource> {};

// Half-transparent red pictures: a source that carries alpha in BGRA itself
// is painted opaque; the alpha of any other source reaches the bitmap as the
// filter graph made it.
TEST_P(DrawVideoAlphaTest, OpaqueOnlyForBgraSources) {
  const std::string clip = TempDir() + "-alpha.nut";
  testing_support::fixtures::Ffmpeg(std::string("-f lavfi -i color=c=red@0.5:s=64x48:r=10:d=1,format=") +
                                    GetParam().pixelFormat + " -c:v rawvideo " + ShellQuote(clip));
  DrawingView view(player);
  player.RegisterView(&view);
  player.OpenMovie(clip, false, true);
  EXPECT_TRUE(PumpUntil([&] { return view.pictures > 0; }, 10s));
  player.CloseMovie();
  player.UnRegisterView(&view);
  ASSERT_GT(view.surface.Width(), 0);
  const uint32_t pixel = view.surface.Pixel(10, 10);
  EXPECT_EQ(pixel & 0xFFFFFF, 0xFF0000u);
  if (GetParam().opaque) EXPECT_EQ(pixel >> 24, 0xFFu);
  else EXPECT_NEAR(pixel >> 24, 0x80, 1);
}

INSTANTIATE_TEST_SUITE_P(Sources, DrawVideoAlphaTest,
                         ::testing::Values(AlphaSource{"Bgra", "bgra", true}, AlphaSource{"Rgba", "rgba", false}),
                         [](const ::testing::TestParamInfo<AlphaSource>& info) { return std::string(info.param.name); });

// A real movie played into the view: its pictures arrive and are painted.
TEST_F(VideoViewTest, ShowsTheMoviesPictures) {
  namespace fx = testing_support::fixtures;
  VideoView view(player);
  view.resize(320, 240);
  player.OpenMovie(fx::ColourSegmentsMp4(), false, true);
  ASSERT_TRUE(PumpUntil([&] { return !view.PictureRect().isEmpty(); }, 10s));
  EXPECT_EQ(view.FrameSize(), QSize(320, 240));
  const QImage shot = view.grab().toImage();
  player.CloseMovie();
  EXPECT_EQ(view.FrameSize(), QSize(0, 0));
  int shown = -1;
  for (int k = 0; k < fx::kColourSegments; ++k)
    if (ColourAt(shot, 80, 120, fx::kSegmentLeft[k], 40) && ColourAt(shot, 240, 120, fx::kSegmentRight[k], 40)) shown = k;
  EXPECT_GE(shown, 0) << "the picture shows none of the clip's colours";
}

// A view destroyed after unregistering itself is never called again.
TEST_F(VideoViewTest, ADestroyedViewIsNotCalled) {
  namespace fx = testing_support::fixtures;
  { VideoView gone(player); }
  VideoView view(player);
  player.OpenMovie(fx::ColourSegmentsMp4(), false, true);
  EXPECT_TRUE(PumpUntil([&] { return !view.PictureRect().isEmpty(); }, 10s));
  player.CloseMovie();
}

}  // namespace
