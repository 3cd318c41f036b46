// BlendSubtitleRect on hand-made pictures and rectangles: where a rectangle
// lands, how its colours mix in, and that nothing outside either buffer is
// touched (guard bytes around every plane; ASan builds check reads too).
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "player/player.h"
#include "player/subtitle_blend.h"

namespace {

// Guard run on each side of every plane; GuardsIntact fails once any of these bytes no longer
// holds kGuardByte.
constexpr int kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// One plane with guard bytes before and after it, every byte of it set to a
// value of its own so that any stray write shows.
class Plane {
 public:
  // Layout is kGuard guard bytes, then stride × rows body bytes, then kGuard more, so stride 32
  // and 6 rows gives 64 + 192 + 64 bytes; the body starts zeroed and the picture types fill it.
  Plane(int stride, int rows) : stride_(stride), bytes_(kGuard * 2 + stride * rows, kGuardByte) {
    for (int i = 0; i < stride * rows; ++i) bytes_[kGuard + i] = 0;
  }
  uint8_t* Start() { return bytes_.data() + kGuard; }
  // Start of the body's last row, e.g. Start() + 160 for stride 32 and 6 rows; a flipped picture's
  // first row begins here.
  uint8_t* LastRow(int rows) { return Start() + stride_ * (rows - 1); }
  // Compares each front guard byte and its mirror at the back, so a write just past either end of
  // the body, such as a negative-stride step too far, makes this false.
  bool GuardsIntact() const {
    for (int i = 0; i < kGuard; ++i)
      if (bytes_[i] != kGuardByte || bytes_[bytes_.size() - 1 - i] != kGuardByte) return false;
    return true;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  int stride_;
  std::vector<uint8_t> bytes_;
};

// A BGRA picture: every pixel blue 100, green 50, red 200, alpha 77; the
// bytes past width × 4 in each row hold 0xEE.
struct BgraPicture {
  static constexpr uint8_t kBlue = 100, kGreen = 50, kRed = 200, kAlpha = 77, kPadding = 0xEE;

  // Each row gets padding across its whole stride first, then pixels only while a whole pixel
  // fits: width 8 with stride 44 leaves 12 bytes of 0xEE, and stride 16 holds only 4 pixels.
  BgraPicture(int width, int height, int stride, bool flipped = false) : plane(stride, height) {
    for (int y = 0; y < height; ++y) {
      uint8_t* row = plane.Start() + y * stride;
      std::memset(row, kPadding, stride);
      for (int x = 0; x < width && x * 4 + 3 < stride; ++x) {
        row[x * 4] = kBlue, row[x * 4 + 1] = kGreen, row[x * 4 + 2] = kRed, row[x * 4 + 3] = kAlpha;
      }
    }
    frame.format = AV_PIX_FMT_BGRA;
    frame.width = width;
    frame.height = height;
    // A flipped picture starts at its last row in memory and steps backwards.
    frame.data[0] = flipped ? plane.LastRow(height) : plane.Start();
    frame.linesize[0] = flipped ? -stride : stride;
  }
  // Row y counts from the picture's top, so with a negative line size it walks back through
  // memory; the ptrdiff_t cast keeps y × linesize signed.
  const uint8_t* Pixel(int x, int y) const { return frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0] + x * 4; }

  Plane plane;
  AVFrame frame{};
};

// A rectangle of palette indexes: `rows` of `stride` bytes.
struct Rect {
  // The stride may differ from w and the indexes need not number w × h, so cases can describe
  // padded or short rows.
  Rect(int x, int y, int w, int h, std::vector<uint8_t> indexes, int stride, std::vector<uint32_t> colours)
      : x(x), y(y), w(w), h(h), stride(stride), indexes(std::move(indexes)), palette(std::move(colours)) {}
  // A w × h rectangle of index 0 with rows of exactly w bytes.
  static Rect Filled(int x, int y, int w, int h, std::vector<uint32_t> colours) {
    return Rect(x, y, w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h, 0), w, std::move(colours));
  }
  // The media library's rectangle over this one's bitmap and palette.
  AVSubtitleRect Av() {
    // The result points into indexes and palette, so this Rect must outlive every use of it.
    AVSubtitleRect rect{};
    rect.x = x, rect.y = y, rect.w = w, rect.h = h;
    rect.type = SUBTITLE_BITMAP;
    rect.data[0] = indexes.empty() ? nullptr : indexes.data();
    rect.linesize[0] = stride;
    // Palette words go over as raw bytes in host order; nb_colors is their count, so an index at
    // or above it has no colour.
    rect.data[1] = palette.empty() ? nullptr : reinterpret_cast<uint8_t*>(palette.data());
    rect.nb_colors = static_cast<int>(palette.size());
    return rect;
  }

  int x, y, w, h, stride;
  std::vector<uint8_t> indexes;
  std::vector<uint32_t> palette;
};

struct Bgr {
  int blue, green, red;
};

constexpr Bgr kPlain{BgraPicture::kBlue, BgraPicture::kGreen, BgraPicture::kRed};
// Read as 0xAARRGGBB: alpha 0xFF, red 0, green 0xFF, blue 0; the case with 0xFF102030 expects blue
// 0x30, green 0x20, red 0x10.
constexpr uint32_t kOpaqueGreen = 0xFF00FF00;

// A case: picture size as told, the frame's own size and line size, the
// rectangle, and the area expected to change to `painted` (the rest stays plain).
struct BgraCase {
  std::string name;
  // Passed to BlendSubtitleRect as the picture's size, which may differ from the frame's own.
  int toldWidth, toldHeight;
  int frameWidth, frameHeight, stride;
  bool flipped;
  Rect rect;
  int px, py, pw, ph;  // the painted area
  Bgr painted;
};

// In the half-alpha case 0x80 is 128, so blue becomes (100 × 127 + 255 × 128) / 255 = 45340 / 255
// = 177 with the fraction dropped; green gives 152 and red 227 the same way.
std::vector<BgraCase> BgraCases() {
  // Three rows of four indexes where only the first two columns are 0 (opaque green); a 2-wide
  // rectangle with line size 4 paints all green only if each row starts 4 bytes after the last,
  // while rows read packed 2 wide would reach the 1s (transparent) from the second row on.
  const std::vector<uint8_t> twoColumnsOfFour = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
  // Expected places follow clamping into the picture: x 7 with width 3 in 8 columns lands at 8 − 3
  // = 5, y 100 with height 2 in 6 rows at 4, negative or INT_MIN positions at 0, INT_MAX at 8 − 2
  // = 6. Where sizes disagree the smaller bound is expected to hold, e.g. told width 16 on an
  // 8-wide frame still puts x 10 at 6.
  return {
      {"inside", 8, 6, 8, 6, 32, false, Rect::Filled(1, 2, 3, 2, {kOpaqueGreen}), 1, 2, 3, 2, {0, 255, 0}},
      {"larger than the picture is cut", 8, 6, 8, 6, 32, false, Rect::Filled(0, 0, 12, 9, {kOpaqueGreen}), 0, 0, 8, 6,
       {0, 255, 0}},
      {"beyond the right edge moves left", 8, 6, 8, 6, 32, false, Rect::Filled(7, 2, 3, 2, {kOpaqueGreen}), 5, 2, 3, 2,
       {0, 255, 0}},
      {"beyond the bottom moves up", 8, 6, 8, 6, 32, false, Rect::Filled(1, 100, 2, 2, {kOpaqueGreen}), 1, 4, 2, 2,
       {0, 255, 0}},
      {"negative position moves in", 8, 6, 8, 6, 32, false, Rect::Filled(-5, -3, 2, 2, {kOpaqueGreen}), 0, 0, 2, 2,
       {0, 255, 0}},
      {"extreme positions stay inside", 8, 6, 8, 6, 32, false, Rect::Filled(INT_MAX, INT_MIN, 2, 2, {kOpaqueGreen}), 6,
       0, 2, 2, {0, 255, 0}},
      {"alpha 0 leaves the pixel", 8, 6, 8, 6, 32, false, Rect::Filled(0, 0, 8, 6, {0x00FFFFFF}), 0, 0, 0, 0, kPlain},
      {"alpha 255 replaces the colour", 8, 6, 8, 6, 32, false, Rect::Filled(2, 1, 2, 2, {0xFF102030}), 2, 1, 2, 2,
       {0x30, 0x20, 0x10}},
      // (old × 127 + 255 × 128) div 255 for blue 100, green 50, red 200.
      {"half alpha blends", 8, 6, 8, 6, 32, false, Rect::Filled(2, 1, 2, 2, {0x80FFFFFF}), 2, 1, 2, 2, {177, 152, 227}},
      {"index beyond the palette is skipped", 8, 6, 8, 6, 32, false,
       Rect(0, 0, 2, 2, {1, 1, 1, 1}, 2, {kOpaqueGreen}), 0, 0, 0, 0, kPlain},
      {"no palette", 8, 6, 8, 6, 32, false, Rect(0, 0, 2, 2, {0, 0, 0, 0}, 2, {}), 0, 0, 0, 0, kPlain},
      {"no bitmap", 8, 6, 8, 6, 32, false, Rect(0, 0, 2, 2, {}, 2, {kOpaqueGreen}), 0, 0, 0, 0, kPlain},
      {"rows of the rectangle's line size", 8, 6, 8, 6, 32, false,
       Rect(3, 1, 2, 3, twoColumnsOfFour, 4, {kOpaqueGreen, 0}), 3, 1, 2, 3, {0, 255, 0}},
      {"line size below the width reads only the line", 8, 6, 8, 6, 32, false,
       Rect(0, 0, 4, 1, {0, 0}, 2, {kOpaqueGreen}), 0, 0, 2, 1, {0, 255, 0}},
      {"picture line size above width x 4", 8, 6, 8, 6, 44, false, Rect::Filled(0, 0, 20, 20, {kOpaqueGreen}), 0, 0,
       8, 6, {0, 255, 0}},
      {"told width above the frame's", 16, 6, 8, 6, 32, false, Rect::Filled(10, 0, 2, 2, {kOpaqueGreen}), 6, 0, 2, 2,
       {0, 255, 0}},
      {"frame width above its line size", 8, 6, 8, 6, 16, false, Rect::Filled(0, 0, 8, 1, {kOpaqueGreen}), 0, 0, 4, 1,
       {0, 255, 0}},
      {"told height above the frame's", 8, 10, 8, 6, 32, false, Rect::Filled(0, 8, 1, 2, {kOpaqueGreen}), 0, 4, 1, 2,
       {0, 255, 0}},
      {"flipped picture", 8, 6, 8, 6, 32, true, Rect::Filled(0, 0, 8, 2, {kOpaqueGreen}), 0, 0, 8, 2, {0, 255, 0}},
      {"empty rectangle", 8, 6, 8, 6, 32, false, Rect::Filled(2, 2, 0, 0, {kOpaqueGreen}), 0, 0, 0, 0, kPlain},
  };
}

TEST(SubtitleBlendTest, BgraTable) {
  for (BgraCase& c : BgraCases()) {
    SCOPED_TRACE(c.name);
    BgraPicture picture(c.frameWidth, c.frameHeight, c.stride, c.flipped);
    player::BlendSubtitleRect(&picture.frame, c.toldWidth, c.toldHeight, c.rect.Av());
    ASSERT_TRUE(picture.plane.GuardsIntact());
    // Only whole pixels inside the line size exist: width 8 with stride 16 gives min(8, 4) = 4.
    const int realWidth = std::min(c.frameWidth, c.stride / 4);
    for (int y = 0; y < c.frameHeight; ++y) {
      for (int x = 0; x < realWidth; ++x) {
        const bool inside = x >= c.px && x < c.px + c.pw && y >= c.py && y < c.py + c.ph;
        const Bgr want = inside ? c.painted : kPlain;
        const uint8_t* p = picture.Pixel(x, y);
        ASSERT_EQ(p[0], want.blue) << "at " << x << "," << y;
        ASSERT_EQ(p[1], want.green) << "at " << x << "," << y;
        ASSERT_EQ(p[2], want.red) << "at " << x << "," << y;
        // Alpha stays 77 even under an opaque rectangle.
        ASSERT_EQ(p[3], BgraPicture::kAlpha) << "at " << x << "," << y;
      }
      const uint8_t* row = picture.Pixel(0, y);
      // Bytes from realWidth × 4 up to the line size must still be padding, e.g. 12 per row with
      // stride 44.
      for (int i = realWidth * 4; i < c.stride; ++i) ASSERT_EQ(row[i], BgraPicture::kPadding) << "row " << y;
    }
  }
}

// A null frame, told width 0, told height −1 and a null first plane must each leave every byte,
// guards included, as it was.
TEST(SubtitleBlendTest, NullOrEmptyPicturesAreLeftAlone) {
  Rect rect = Rect::Filled(0, 0, 2, 2, {kOpaqueGreen});
  player::BlendSubtitleRect(nullptr, 8, 6, rect.Av());
  BgraPicture picture(8, 6, 32);
  const std::vector<uint8_t> before = picture.plane.Bytes();
  player::BlendSubtitleRect(&picture.frame, 0, 6, rect.Av());
  player::BlendSubtitleRect(&picture.frame, 8, -1, rect.Av());
  picture.frame.data[0] = nullptr;
  player::BlendSubtitleRect(&picture.frame, 8, 6, rect.Av());
  EXPECT_EQ(picture.plane.Bytes(), before);
}

// RGB24 over the same bytes is not blended, even under an opaque rectangle covering it all.
TEST(SubtitleBlendTest, OtherPixelFormatsAreLeftAlone) {
  BgraPicture picture(8, 6, 32);
  picture.frame.format = AV_PIX_FMT_RGB24;
  const std::vector<uint8_t> before = picture.plane.Bytes();
  Rect rect = Rect::Filled(0, 0, 8, 6, {kOpaqueGreen});
  player::BlendSubtitleRect(&picture.frame, 8, 6, rect.Av());
  EXPECT_EQ(picture.plane.Bytes(), before);
}

// A YUV 4:2:0 picture: luma 50, U 60, V 70 everywhere.
struct YuvPicture {
  static constexpr uint8_t kY = 50, kU = 60, kV = 70;

  // Chroma sizes round up: 8 × 6 gives 4 × 3, and 7 × 5 also gives 4 × 3, so the last chroma
  // column and row each cover one luma column or row.
  YuvPicture(int width, int height)
      : chromaWidth((width + 1) / 2), chromaHeight((height + 1) / 2), y(width, height), u(chromaWidth, chromaHeight),
        v(chromaWidth, chromaHeight) {
    std::memset(y.Start(), kY, static_cast<size_t>(width) * height);
    std::memset(u.Start(), kU, static_cast<size_t>(chromaWidth) * chromaHeight);
    std::memset(v.Start(), kV, static_cast<size_t>(chromaWidth) * chromaHeight);
    frame.format = AV_PIX_FMT_YUV420P;
    frame.width = width;
    frame.height = height;
    frame.data[0] = y.Start(), frame.data[1] = u.Start(), frame.data[2] = v.Start();
    // Line sizes equal the widths, so each plane's last row ends right at its back guard.
    frame.linesize[0] = width, frame.linesize[1] = chromaWidth, frame.linesize[2] = chromaWidth;
  }
  int Y(int px, int py) const { return frame.data[0][py * frame.linesize[0] + px]; }
  int U(int cx, int cy) const { return frame.data[1][cy * frame.linesize[1] + cx]; }
  int V(int cx, int cy) const { return frame.data[2][cy * frame.linesize[2] + cx]; }
  bool GuardsIntact() const { return y.GuardsIntact() && u.GuardsIntact() && v.GuardsIntact(); }

  // Declared before the planes because the constructor sizes u and v from them, and members
  // initialise in declaration order.
  int chromaWidth, chromaHeight;
  Plane y, u, v;
  AVFrame frame{};
};

// A 2 × 2 rectangle at (2, 2) covers exactly the luma of chroma block (1, 1), so only that U and V
// sample may change.
TEST(SubtitleBlendTest, YuvOpaqueColoursBecomeBt601LimitedRange) {
  struct Colour {
    uint32_t argb;
    double y, u, v;  // BT.601 limited range
  } colours[] = {
      {0xFFFFFFFF, 235, 128, 128},
      {0xFF000000, 16, 128, 128},
      {0xFFFF0000, 81.48, 90.20, 240},
      {0xFF0000FF, 40.97, 240, 109.79},
  };
  for (const Colour& c : colours) {
    SCOPED_TRACE(c.argb);
    YuvPicture picture(8, 6);
    Rect rect = Rect::Filled(2, 2, 2, 2, {c.argb});
    player::BlendSubtitleRect(&picture.frame, 8, 6, rect.Av());
    ASSERT_TRUE(picture.GuardsIntact());
    for (int py = 0; py < 6; ++py)
      for (int px = 0; px < 8; ++px) {
        if (px >= 2 && px < 4 && py >= 2 && py < 4) EXPECT_NEAR(picture.Y(px, py), c.y, 1.0);
        else EXPECT_EQ(picture.Y(px, py), YuvPicture::kY);
      }
    for (int cy = 0; cy < 3; ++cy)
      for (int cx = 0; cx < 4; ++cx) {
        if (cx == 1 && cy == 1) {
          EXPECT_NEAR(picture.U(cx, cy), c.u, 1.0);
          EXPECT_NEAR(picture.V(cx, cy), c.v, 1.0);
        } else {
          EXPECT_EQ(picture.U(cx, cy), YuvPicture::kU);
          EXPECT_EQ(picture.V(cx, cy), YuvPicture::kV);
        }
      }
  }
}

TEST(SubtitleBlendTest, YuvChromaAveragesOverItsBlock) {
  // One opaque white column at x = 3, rows 2 and 3: half of the block (2..3, 2..3).
  YuvPicture picture(8, 6);
  Rect rect = Rect::Filled(3, 2, 1, 2, {0xFFFFFFFF});
  player::BlendSubtitleRect(&picture.frame, 8, 6, rect.Av());
  EXPECT_EQ(picture.Y(3, 2), 235);
  EXPECT_EQ(picture.Y(3, 3), 235);
  EXPECT_EQ(picture.Y(2, 2), YuvPicture::kY);
  // Two of the block's four luma pixels are white, so U becomes (60 + 128) / 2 = 94 and V (70 +
  // 128) / 2 = 99.
  EXPECT_EQ(picture.U(1, 1), (YuvPicture::kU + 128) / 2);
  EXPECT_EQ(picture.V(1, 1), (YuvPicture::kV + 128) / 2);
}

// Rectangles must clamp to the frame's 7 × 5, not the told width: INT_MAX positions land at (5, 3)
// and cover the corner (6, 4), while (−3, −3) moves to (0, 0) and leaves it plain.
TEST(SubtitleBlendTest, YuvStaysInsideOddSizedPlanes) {
  // 7 x 5 luma, 4 x 3 chroma; the views are told a width of 16.
  struct {
    int x, y, w, h;
    int cornerLuma;  // the pixel (6, 4) afterwards
  } rects[] = {{0, 0, 50, 50, 235}, {-3, -3, 3, 3, YuvPicture::kY}, {INT_MAX, INT_MAX, 2, 2, 235}, {6, 4, 1, 1, 235}};
  for (const auto& r : rects) {
    SCOPED_TRACE(r.x);
    YuvPicture picture(7, 5);
    Rect rect = Rect::Filled(r.x, r.y, r.w, r.h, {0xFFFFFFFF});
    player::BlendSubtitleRect(&picture.frame, player::AlignVideoWidth(7), 5, rect.Av());
    EXPECT_TRUE(picture.GuardsIntact());
    EXPECT_EQ(picture.Y(6, 4), r.cornerLuma);
  }
  // The corner pixel alone is a quarter of its chroma block.
  YuvPicture picture(7, 5);
  Rect corner = Rect::Filled(6, 4, 1, 1, {0xFFFFFFFF});
  player::BlendSubtitleRect(&picture.frame, 7, 5, corner.Av());
  // The block still divides by four though only one of its luma pixels lies in the picture: (60 ×
  // 3 + 128) / 4 = 77, and V gives (70 × 3 + 128) / 4 = 84.
  EXPECT_EQ(picture.U(3, 2), (YuvPicture::kU * 3 + 128) / 4);
  EXPECT_EQ(picture.V(3, 2), (YuvPicture::kV * 3 + 128) / 4);
}

}  // namespace
