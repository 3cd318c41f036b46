// Painting a BGRA picture onto a bitmap, as a view does inside ShowFrame.
#include <algorithm>
#include <cstdlib>

#include "player/engine.h"

namespace player {

namespace {

// Sets the alpha byte of `width` pixels in each of `height` rows to opaque.
void MakeOpaque(uint8_t* data, int pitch, int width, int height) {
  for (int y = 0; y < height; ++y) {
    uint8_t* pixel = data + static_cast<ptrdiff_t>(y) * pitch + 3;
    for (int x = 0; x < width; ++x, pixel += 4) *pixel = 255;
  }
}

}  // namespace

void TAVPlayer::DrawVideo(platform::Bitmap& Surface, AVFrame* AFrame) {
  if (!e_->rgbMode.load()) throw platform::Exception("TAVView only support RGB Mode");
  if (!AFrame || !AFrame->data[0] || AFrame->width <= 0 || AFrame->height <= 0) return;
  const int width = AFrame->width, height = AFrame->height;
  Surface.SetSize(width, height);
  platform::BitmapMapping mapping(Surface, platform::Bitmap::MapAccess::Write);
  if (!mapping.Mapped()) return;
  const platform::Bitmap::MapData& map = mapping.Data();

  // Pictures of this player are AlignVideoWidth(width) pixels wide; a foreign
  // frame may be narrower or wider than that. The copy never goes past the
  // surface's row nor past the frame's.
  const int lineSize = AFrame->linesize[0];
  const int copyWidth = std::min({map.pitch / 4, std::abs(lineSize) / 4, std::max(width, AlignVideoWidth(width))});
  if (copyWidth <= 0) return;
  // A negative line size (rows bottom-up) is copied row by row.
  avlib::CopyBgraRows(map.data, map.pitch, AFrame->data[0], lineSize, copyWidth, height);

  // A source that carries its own alpha channel would show through; the
  // pictures the filter graph makes from any other format are opaque already.
  const AVCodecContext* codec = VideoCodecCtx();
  if (codec && codec->pix_fmt == AV_PIX_FMT_BGRA) MakeOpaque(map.data, map.pitch, copyWidth, height);
}

}  // namespace player
