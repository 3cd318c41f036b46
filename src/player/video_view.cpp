// The Qt view: keeps the last picture in a reused bitmap and paints it
// letterboxed in the widget.
#include "player/video_view.h"

#include <QImage>
#include <QPainter>
#include <QtDebug>
#include <cmath>

#include "avlib/avlib.h"

namespace player {

VideoView::VideoView(TAVPlayer& player, QWidget* parent) : QWidget(parent), player_(player) {
  // Every pixel is painted by paintEvent: no background erase first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  player_.RegisterView(this);
}

VideoView::~VideoView() {
  player_.UnRegisterView(this);
  // converter_ stays null when every frame went through DrawVideo, and sws_freeContext accepts
  // null.
  avlib::swscale.sws_freeContext(converter_);
}

void VideoView::ShowFrame(AVFrame* AFrame) {
  // A frame with no pixel data or no positive size leaves the previous picture and aspect in place
  // and schedules no repaint.
  if (!AFrame || !AFrame->data[0] || AFrame->width <= 0 || AFrame->height <= 0) return;
  // A frame without a format is a BGRA picture the player made itself (the cover).
  const bool bgra = AFrame->format == AV_PIX_FMT_BGRA || AFrame->format == AV_PIX_FMT_NONE;
  // A BGRA frame outside RGB mode still goes through swscale, as a BGRA-to-BGRA copy.
  if (bgra && player_.RGBMode()) {
    player_.DrawVideo(picture_, AFrame);
    hasPicture_ = true;
  } else {
    ConvertToBgra(AFrame);
  }
  // A zero or negative ratio is treated as square pixels; for example, 64/45 gives 1.422.
  const AVRational sar = AFrame->sample_aspect_ratio;
  pixelAspect_ = sar.num > 0 && sar.den > 0 ? static_cast<double>(sar.num) / sar.den : 1.0;
  update();
}

void VideoView::ConvertToBgra(const AVFrame* frame) {
  // The player's cover frames carry no format, so they are read as BGRA to give swscale a real
  // source format.
  const auto format = frame->format == AV_PIX_FMT_NONE ? AV_PIX_FMT_BGRA : static_cast<AVPixelFormat>(frame->format);
  // The context is reused while sizes and formats stay the same, and rebuilt otherwise; source and
  // destination sizes match, so only the pixel format changes.
  converter_ = avlib::swscale.sws_getCachedContext(converter_, frame->width, frame->height, format, frame->width,
                                                   frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr,
                                                   nullptr);
  // The warning is logged once per view; with hasPicture_ false, paintEvent fills the whole widget
  // with the clear colour.
  if (!converter_) {
    if (!reportedFormat_) qWarning("VideoView: cannot show pictures of pixel format %d", frame->format);
    reportedFormat_ = true;
    hasPicture_ = false;
    return;
  }
  picture_.SetSize(frame->width, frame->height);
  platform::BitmapMapping mapping(picture_, platform::Bitmap::MapAccess::Write);
  if (!mapping.Mapped()) return;
  uint8_t* dst[4] = {mapping.Data().data, nullptr, nullptr, nullptr};
  const int dstStride[4] = {mapping.Data().pitch, 0, 0, 0};
  // sws_scale returns the rows written; zero or an error counts as no picture.
  hasPicture_ = avlib::swscale.sws_scale(converter_, frame->data, frame->linesize, 0, frame->height, dst,
                                         dstStride) > 0;
}

void VideoView::SetFrameSize(int32_t AWidth, int32_t AHeight) {
  frameSize_ = QSize(AWidth, AHeight);
  // The size is still stored for FrameSize even when a side is zero or negative.
  if (AWidth <= 0 || AHeight <= 0) hasPicture_ = false;
  update();
}

void VideoView::Clear(uint32_t AColor) {
  clearColor_ = QColor::fromRgba(AColor);
  hasPicture_ = false;
  update();
}

QRect VideoView::PictureRect() const {
  if (!hasPicture_) return QRect();
  // For example, 720x576 with a pixel aspect of 16/15 gives 1.333.
  const double aspect = picture_.Width() * pixelAspect_ / picture_.Height();
  const QRect area = rect();
  if (area.isEmpty()) return QRect();
  int w = area.width(), h = area.height();
  // For example, a 1000x400 widget at aspect 1.333: 1000 > 533, so w becomes 533, h stays 400, and
  // x = (1000-533)/2 = 233.
  if (w > h * aspect) w = static_cast<int>(std::lround(h * aspect));
  else h = static_cast<int>(std::lround(w / aspect));
  return QRect(area.x() + (area.width() - w) / 2, area.y() + (area.height() - h) / 2, w, h);
}

void VideoView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect target = PictureRect();
  if (target.isEmpty()) {
    painter.fillRect(rect(), clearColor_);
    return;
  }
  // The bars around the picture.
  const QRegion bars = QRegion(rect()).subtracted(target);
  // Only the area outside the target is filled, because the opaque-paint attribute means nothing
  // was erased beforehand.
  for (const QRect& bar : bars) painter.fillRect(bar, clearColor_);
  platform::BitmapMapping mapping(picture_, platform::Bitmap::MapAccess::Read);
  if (!mapping.Mapped()) return;
  // Pictures are opaque: RGB32 ignores the alpha byte and paints fastest.
  const QImage image(mapping.Data().data, picture_.Width(), picture_.Height(), mapping.Data().pitch,
                     QImage::Format_RGB32);
  // image points into the mapped rows, so it has to be drawn while mapping is still alive.
  painter.drawImage(target, image);
}

}  // namespace player
