// DrawVideo: BGRA pictures of any row layout painted onto bitmaps, never
// reading or writing past either side's rows (run under ASan, the bitmaps'
// and the frames' buffers are exactly as large as their rows).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "player/player.h"

namespace {

using player::TAVPlayer;

// The pattern pixel at (x, y): distinct per column and row, alpha 0x80.
uint32_t PatternPixel(int x, int y) { return 0x80000000u | (x & 0xFF) << 16 | (y & 0xFF) << 8 | (x >> 8 & 0xFF); }

// A BGRA frame over a buffer of exactly |lineSize| x height bytes; a negative
// line size makes its rows bottom-up in memory, as FFmpeg allows.
struct PatternFrame {
  std::vector<uint32_t> pixels;
  AVFrame frame{};

  PatternFrame(int width, int height, int lineSize) : pixels(static_cast<size_t>(std::abs(lineSize)) / 4 * height) {
    const int stride = std::abs(lineSize) / 4;
    for (int y = 0; y < height; ++y) {
      const int row = lineSize > 0 ? y : height - 1 - y;
      for (int x = 0; x < stride; ++x) pixels[row * stride + x] = x < width ? PatternPixel(x, y) : 0xDEADBEEF;
    }
    frame.format = AV_PIX_FMT_BGRA;
    frame.width = width;
    frame.height = height;
    frame.linesize[0] = lineSize;
    frame.data[0] = reinterpret_cast<uint8_t*>(lineSize > 0 ? pixels.data() : &pixels[(height - 1) * stride]);
  }
};

// Columns of the surface that do not hold the pattern, as "x,y" texts (at most a few).
std::vector<std::string> Mismatches(const platform::Bitmap& surface, int columns) {
  std::vector<std::string> wrong;
  for (int y = 0; y < surface.Height(); ++y)
    for (int x = 0; x < columns && wrong.size() < 4; ++x)
      if (surface.Pixel(x, y) != PatternPixel(x, y)) wrong.push_back(std::to_string(x) + "," + std::to_string(y));
  return wrong;
}

class DrawVideoTest : public ::testing::Test {
 protected:
  TAVPlayer player;
};

TEST_F(DrawVideoTest, RaisesOutsideRgbModeAndLeavesTheSurfaceAlone) {
  player.SetRGBMode(false);
  PatternFrame source(32, 4, 32 * 4);
  platform::Bitmap surface(8, 2);
  try {
    player.DrawVideo(surface, &source.frame);
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "TAVView only support RGB Mode");
  }
  EXPECT_EQ(surface.Width(), 8);
  EXPECT_EQ(surface.Height(), 2);
  EXPECT_EQ(surface.Pixel(3, 1), 0u);
}

struct Layout {
  const char* name;
  int width, height;
  int lineSize;      // the frame's bytes per row (negative: bottom-up)
  int surfacePitch;  // 0: the bitmap's own (width x 4)
};

class DrawVideoLayoutTest : public DrawVideoTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(DrawVideoLayoutTest, EveryPixelOfThePictureAndNothingElse) {
  const Layout& layout = GetParam();
  PatternFrame source(layout.width, layout.height, layout.lineSize);
  platform::Bitmap surface(layout.width, layout.height, layout.surfacePitch ? layout.surfacePitch : layout.width * 4);
  player.DrawVideo(surface, &source.frame);
  ASSERT_EQ(surface.Width(), layout.width);
  ASSERT_EQ(surface.Height(), layout.height);
  EXPECT_EQ(Mismatches(surface, layout.width), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DrawVideoLayoutTest,
    ::testing::Values(
        // Rows as long as the picture's: one block.
        Layout{"Packed", 1920, 6, 1920 * 4, 0},
        // Rows with spare bytes at their end: copied without them.
        Layout{"SpareBytesPerRow", 100, 5, 100 * 4 + 52, 0},
        // 1918 rounds up to 1920: the frame's rows are long enough, the surface's are not.
        Layout{"WidthRoundsUp", 1918, 4, 1920 * 4, 0},
        // A foreign frame whose rows end with the picture: nothing is read past them.
        Layout{"TightRowsRoundingUp", 1918, 4, 1918 * 4, 0},
        // 1910 rounds down to 1904: all 1910 columns still arrive.
        Layout{"WidthRoundsDown", 1910, 3, 1912 * 4, 0},
        // A surface with spare bytes per row.
        Layout{"PaddedSurface", 64, 4, 64 * 4, 64 * 4 + 32},
        // Rows bottom-up in memory.
        Layout{"NegativeLineSize", 48, 5, -48 * 4, 0}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST_F(DrawVideoTest, SizesTheSurfaceToTheFrame) {
  PatternFrame source(80, 6, 80 * 4);
  platform::Bitmap surface;
  player.DrawVideo(surface, &source.frame);
  EXPECT_EQ(surface.Width(), 80);
  EXPECT_EQ(surface.Height(), 6);
  EXPECT_EQ(Mismatches(surface, 80), std::vector<std::string>{});
}

TEST_F(DrawVideoTest, KeepsTheAlphaOfSourcesWithoutAnAlphaChannel) {
  // No video decoder is open, so nothing says the source had alpha.
  PatternFrame source(16, 2, 16 * 4);
  platform::Bitmap surface;
  player.DrawVideo(surface, &source.frame);
  EXPECT_EQ(surface.Pixel(5, 1) >> 24, 0x80u);
}

TEST_F(DrawVideoTest, NothingWithoutAPictureOrAMappableSurface) {
  platform::Bitmap surface(8, 2);
  player.DrawVideo(surface, nullptr);
  AVFrame empty{};
  empty.width = 8;
  empty.height = 2;
  player.DrawVideo(surface, &empty);
  PatternFrame source(8, 2, 8 * 4);
  {
    platform::BitmapMapping held(surface, platform::Bitmap::MapAccess::Read);
    ASSERT_TRUE(held.Mapped());
    player.DrawVideo(surface, &source.frame);  // the second map fails
  }
  EXPECT_EQ(surface.Pixel(1, 1), 0u);
}

}  // namespace
