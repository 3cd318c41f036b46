// Blending bitmap subtitles into BGRA or YUV 4:2:0 pictures, with every
// index clipped against both the picture and the rectangle's own bitmap.
#include "player/subtitle_blend.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace player {

namespace {

// Indexes are single bytes, so a palette never needs more than 256 entries; the colour count is
// clamped to this.
constexpr int kPaletteEntries = 256;

// Clamps `value` into [low, high]; when high < low the outer max wins and `low` is returned, e.g.
// Limit(5, 0, -3) gives 0.
int Limit(int value, int low, int high) { return std::max(low, std::min(value, high)); }

// (old × (255 − alpha) + value × alpha) div 255.
uint8_t Blend(uint8_t old, int value, int alpha) {
  // Weighted average of `old` and `value` by `alpha` (0..255), so the result stays within 0..255:
  // old 0, value 255, alpha 128 gives 32640 / 255 = 128.
  return static_cast<uint8_t>((old * (255 - alpha) + value * alpha) / 255);
}

// The rectangle's pixels as 0xAARRGGBB colours; indexes beyond its palette
// are fully transparent.
class RectColours {
 public:
  // A null palette or a negative `nb_colors` gives zero colours, so every index then reads as
  // transparent.
  explicit RectColours(const AVSubtitleRect& rect)
      : indexes_(rect.data[0]),
        stride_(rect.linesize[0]),
        palette_(rect.data[1]),
        colours_(rect.data[1] ? Limit(rect.nb_colors, 0, kPaletteEntries) : 0) {}

  // Columns of the bitmap that may be read in each row.
  int ReadableWidth(const AVSubtitleRect& rect) const { return indexes_ ? std::min(rect.w, stride_) : 0; }

  // Caller keeps `column` below ReadableWidth and `row` below rect.h. The memcpy reads four
  // palette bytes without needing uint32_t alignment, in the machine's byte order.
  uint32_t At(int column, int row) const {
    const int index = indexes_[static_cast<ptrdiff_t>(row) * stride_ + column];
    // Alpha 0, which both blenders skip.
    if (index >= colours_) return 0;
    uint32_t colour;
    std::memcpy(&colour, palette_ + index * sizeof colour, sizeof colour);
    return colour;
  }

 private:
  const uint8_t* indexes_;
  // Byte distance between rows of the index bitmap.
  int stride_;
  const uint8_t* palette_;
  int colours_;
};

// Where the rectangle lands: cut to the area, then moved inside it.
struct Placement {
  int x, y, w, h;
};

// Width and height are cut to the area first, then x and y are clamped so the rectangle ends
// inside it. A rectangle sticking out is shifted, not cropped: area 640, w 100 at x 600 gives x =
// Limit(600, 0, 540) = 540.
Placement Place(const AVSubtitleRect& rect, int readableWidth, int areaWidth, int areaHeight) {
  Placement p{};
  p.w = Limit(readableWidth, 0, areaWidth);
  p.h = Limit(rect.h, 0, areaHeight);
  p.x = Limit(rect.x, 0, areaWidth - p.w);
  p.y = Limit(rect.y, 0, areaHeight - p.h);
  return p;
}

// The ptrdiff_t cast keeps row × linesize from overflowing int on tall pictures.
uint8_t* Row(AVFrame* picture, int plane, int row) {
  return picture->data[plane] + static_cast<ptrdiff_t>(row) * picture->linesize[plane];
}

int Alpha(uint32_t c) { return static_cast<int>(c >> 24); }
int Red(uint32_t c) { return static_cast<int>((c >> 16) & 0xFF); }
int Green(uint32_t c) { return static_cast<int>((c >> 8) & 0xFF); }
int Blue(uint32_t c) { return static_cast<int>(c & 0xFF); }

// BT.601, limited range.
int Luma(uint32_t c) { return ((66 * Red(c) + 129 * Green(c) + 25 * Blue(c) + 128) >> 8) + 16; }
// White (255, 255, 255) maps to luma 235, and U and V 128.
int ChromaU(uint32_t c) { return ((-38 * Red(c) - 74 * Green(c) + 112 * Blue(c) + 128) >> 8) + 128; }
int ChromaV(uint32_t c) { return ((112 * Red(c) - 94 * Green(c) - 18 * Blue(c) + 128) >> 8) + 128; }

void BlendBgra(AVFrame* picture, int areaWidth, int areaHeight, const AVSubtitleRect& rect) {
  if (!picture->data[0]) return;
  // Four bytes a pixel, so a row holds |linesize| / 4 pixels; the area is narrowed to that.
  areaWidth = std::min(areaWidth, std::abs(picture->linesize[0]) / 4);
  const RectColours colours(rect);
  const Placement p = Place(rect, colours.ReadableWidth(rect), areaWidth, areaHeight);
  for (int row = 0; row < p.h; ++row) {
    uint8_t* pixel = Row(picture, 0, p.y + row) + static_cast<ptrdiff_t>(p.x) * 4;
    for (int column = 0; column < p.w; ++column, pixel += 4) {
      const uint32_t c = colours.At(column, row);
      const int a = Alpha(c);
      if (a == 0) continue;
      // In BGRA, byte 2 is red and byte 0 is blue; byte 3 is left as it was.
      pixel[2] = Blend(pixel[2], Red(c), a);
      pixel[1] = Blend(pixel[1], Green(c), a);
      pixel[0] = Blend(pixel[0], Blue(c), a);
    }
  }
}

void BlendYuv420(AVFrame* picture, int areaWidth, int areaHeight, const AVSubtitleRect& rect) {
  if (!picture->data[0] || !picture->data[1] || !picture->data[2]) return;
  // The chroma planes hold (width + 1) / 2 samples a row and (height + 1) / 2 rows.
  const int chromaStride = std::min(std::abs(picture->linesize[1]), std::abs(picture->linesize[2]));
  // Luma takes one byte a pixel; each chroma byte spans two columns. With linesizes 1920, 960 and
  // 960 the width limit is 1920.
  areaWidth = std::min({areaWidth, std::abs(picture->linesize[0]), chromaStride * 2});
  const RectColours colours(rect);
  const Placement p = Place(rect, colours.ReadableWidth(rect), areaWidth, areaHeight);
  // With h 0 and y 0, (y + h − 1) / 2 truncates to 0, so the chroma loop would still run once.
  if (p.w == 0 || p.h == 0) return;
  for (int row = 0; row < p.h; ++row) {
    uint8_t* luma = Row(picture, 0, p.y + row) + p.x;
    for (int column = 0; column < p.w; ++column) {
      const uint32_t c = colours.At(column, row);
      if (Alpha(c)) luma[column] = Blend(luma[column], Luma(c), Alpha(c));
    }
  }
  // Each chroma sample covers a 2x2 block; picture pixels of the block outside
  // the rectangle count as transparent.
  constexpr int kBlockWeight = 4 * 255;
  // Chroma rows touched by the rectangle: y 3 and h 4 cover rows 3..6, so cy runs 1..3.
  for (int cy = p.y / 2; cy <= (p.y + p.h - 1) / 2; ++cy) {
    uint8_t* u = Row(picture, 1, cy);
    uint8_t* v = Row(picture, 2, cy);
    for (int cx = p.x / 2; cx <= (p.x + p.w - 1) / 2; ++cx) {
      int alphaSum = 0, uSum = 0, vSum = 0;
      for (int py = 2 * cy; py < 2 * cy + 2; ++py) {
        for (int px = 2 * cx; px < 2 * cx + 2; ++px) {
          if (px < p.x || px >= p.x + p.w || py < p.y || py >= p.y + p.h) continue;
          const uint32_t c = colours.At(px - p.x, py - p.y);
          alphaSum += Alpha(c);
          uSum += ChromaU(c) * Alpha(c);
          vSum += ChromaV(c) * Alpha(c);
        }
      }
      if (alphaSum == 0) continue;
      // A block with one opaque pixel of four gives (old × 765 + c × 255) / 1020, so the
      // subtitle's colour counts a quarter.
      u[cx] = static_cast<uint8_t>((u[cx] * (kBlockWeight - alphaSum) + uSum) / kBlockWeight);
      v[cx] = static_cast<uint8_t>((v[cx] * (kBlockWeight - alphaSum) + vSum) / kBlockWeight);
    }
  }
}

}  // namespace

// The area is the smaller of the told size and the frame's size. A null picture or an empty area
// changes nothing.
void BlendSubtitleRect(AVFrame* picture, int width, int height, const AVSubtitleRect& rect) {
  if (!picture) return;
  const int areaWidth = std::min(width, picture->width);
  const int areaHeight = std::min(height, picture->height);
  if (areaWidth <= 0 || areaHeight <= 0) return;
  switch (picture->format) {
    case AV_PIX_FMT_BGRA: BlendBgra(picture, areaWidth, areaHeight, rect); break;
    case AV_PIX_FMT_YUV420P: BlendYuv420(picture, areaWidth, areaHeight, rect); break;
    default: break;
  }
}

}  // namespace player
