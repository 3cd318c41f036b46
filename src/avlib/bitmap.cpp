// BGRA picture buffers: copies between a packed buffer and a UI bitmap, in one
// block when the bitmap's rows are packed too, else row by row.
#include "avlib.h"

#include <cstring>

namespace avlib {

// Copies `height` rows of `width` BGRA pixels at 4 bytes each between buffers whose row strides
// may differ. For example, width 100 means 400 bytes per packed row.
void CopyBgraRows(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height) {
  // When both strides equal width*4, the rows are contiguous and one memcpy of pitch*height bytes
  // is enough. For example, 100x50 copies 20000 bytes in a single call.
  if (dstPitch == width * 4 && srcPitch == width * 4) {
    std::memcpy(dst, src, static_cast<size_t>(dstPitch) * height);
    return;
  }
  // The strided path needs the bound avutil slot, which is empty before LoadAVLibraries binds
  // avutil and again after UnloadAVLibraries clears it.
  if (!avutil.av_image_copy) throw platform::Exception("Load av_image_copy failed!");
  // BGRA is packed, so only plane 0 carries data and the other three planes stay null with zero
  // line sizes.
  uint8_t* dstData[4] = {dst, nullptr, nullptr, nullptr};
  int dstLinesizes[4] = {dstPitch, 0, 0, 0};
  const uint8_t* srcData[4] = {src, nullptr, nullptr, nullptr};
  const int srcLinesizes[4] = {srcPitch, 0, 0, 0};
  avutil.av_image_copy(dstData, dstLinesizes, srcData, srcLinesizes, AV_PIX_FMT_BGRA, width, height);
}

void TAVBitmap::CopyDataToBitmap(platform::Bitmap& bitmap) const {
  // A bitmap of the wrong size is resized to the video size here, whereas CopyDataFromBitmap
  // rejects it.
  if (bitmap.Width() != FVideoWidth || bitmap.Height() != FVideoHeight) bitmap.SetSize(FVideoWidth, FVideoHeight);
  CopyBufferToBitmap(FBuffer, bitmap, FVideoWidth, FVideoHeight);
}

void TAVBitmap::CopyDataFromBitmap(platform::Bitmap& bitmap) const {
  // Reading back never resizes; the bitmap must already match both dimensions or the call throws.
  if (bitmap.Width() != FVideoWidth) throw platform::Exception("Bitmap Width incorrect");
  if (bitmap.Height() != FVideoHeight) throw platform::Exception("Bitmap Height incorrect");
  CopyBitmapToBuffer(FBuffer, bitmap, FVideoWidth, FVideoHeight);
}

void CopyBufferToBitmap(const void* buffer, platform::Bitmap& bitmap, int32_t width, int32_t height) {
  // A null buffer or a non-positive size does nothing here, while CopyBitmapToBuffer reports the
  // same input as false.
  if (!buffer || width <= 0 || height <= 0) return;
  platform::BitmapMapping mapping(bitmap, platform::Bitmap::MapAccess::Write);
  if (!mapping.Mapped()) return;
  // The buffer side is packed at width*4, while the mapped bitmap's pitch may include row padding.
  CopyBgraRows(mapping.Data().data, mapping.Data().pitch, static_cast<const uint8_t*>(buffer), width * 4, width, height);
}

bool CopyBitmapToBuffer(void* buffer, platform::Bitmap& bitmap, int32_t width, int32_t height) {
  if (!buffer || width <= 0 || height <= 0) return false;
  platform::BitmapMapping mapping(bitmap, platform::Bitmap::MapAccess::Read);
  if (!mapping.Mapped()) return false;
  // The bitmap is the source in this direction, so the mapped pitch goes in as the source stride.
  CopyBgraRows(static_cast<uint8_t*>(buffer), width * 4, mapping.Data().data, mapping.Data().pitch, width, height);
  return true;
}

}  // namespace avlib
