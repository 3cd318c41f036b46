// Bitmaps: a QImage (Format_ARGB32, B,G,R,A bytes in memory on little-endian
// machines) laid over a buffer the bitmap owns, so the row pitch can be chosen.
#include "platform.h"

#include <QImage>
#include <algorithm>

namespace platform {

struct Bitmap::Impl {
  std::unique_ptr<uint8_t[]> pixels;
  QImage image;         // wraps `pixels`; null when the bitmap is empty
  int width = 0;
  int height = 0;
  int pitch = 0;
  int rowPadding = 0;   // spare bytes at each row's end, kept across SetSize
  bool mapped = false;

  void Allocate(int w, int h) {
    image = QImage();
    pixels.reset();
    mapped = false;
    if (w <= 0 || h <= 0) {
      width = height = pitch = 0;
      return;
    }
    width = w;
    height = h;
    pitch = w * 4 + rowPadding;
    pixels.reset(new uint8_t[static_cast<size_t>(pitch) * h]());
    image = QImage(pixels.get(), w, h, pitch, QImage::Format_ARGB32);
  }
};

Bitmap::Bitmap() : d_(std::make_unique<Impl>()) {}

Bitmap::Bitmap(int width, int height) : d_(std::make_unique<Impl>()) { d_->Allocate(width, height); }

Bitmap::Bitmap(int width, int height, int pitch) : d_(std::make_unique<Impl>()) {
  d_->rowPadding = std::max(0, pitch - std::max(0, width) * 4);
  d_->Allocate(width, height);
}

Bitmap::~Bitmap() = default;

int Bitmap::Width() const { return d_->width; }
int Bitmap::Height() const { return d_->height; }

void Bitmap::SetSize(int width, int height) {
  if (width == d_->width && height == d_->height) return;
  d_->Allocate(width, height);
}

void Bitmap::CopyFrom(const Bitmap& source) {
  if (&source == this) return;
  d_->Allocate(source.d_->width, source.d_->height);
  const size_t row = static_cast<size_t>(d_->width) * 4;
  for (int y = 0; y < d_->height; ++y)
    std::copy_n(source.d_->pixels.get() + static_cast<size_t>(y) * source.d_->pitch, row,
                d_->pixels.get() + static_cast<size_t>(y) * d_->pitch);
}

bool Bitmap::Map(MapAccess access, MapData& data) {
  if (d_->image.isNull() || d_->mapped) return false;
  // The image never shares its data, so neither call copies it.
  data.data = access == MapAccess::Write ? d_->image.bits() : const_cast<uint8_t*>(d_->image.constBits());
  data.pitch = static_cast<int>(d_->image.bytesPerLine());
  d_->mapped = true;
  return true;
}

void Bitmap::Unmap() {
  d_->mapped = false;
}

uint32_t Bitmap::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= d_->width || y >= d_->height) return 0;
  return d_->image.pixel(x, y);
}

}  // namespace platform
