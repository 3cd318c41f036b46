// VideoView: a Qt widget that shows one player's pictures, scaled to fit the
// widget with the picture's aspect ratio kept and the rest painted with the
// clear colour.
#pragma once

#include <QColor>
#include <QRect>
#include <QSize>
#include <QWidget>

#include "platform/platform.h"
#include "player/player.h"

struct SwsContext;

namespace player {

// Registers itself with `player` when made and unregisters itself when
// destroyed, so the player must outlive the view. Like every view it is
// called on the UI thread only.
//
// Each picture is copied once, into a bitmap the view keeps and reuses
// (ShowFrame's frame is valid only during the call, and painting comes
// later); painting wraps that bitmap's rows in a QImage without copying.
// BGRA pictures (RGB mode) are copied with the player's DrawVideo; pictures
// in any other format (YUV mode) are converted to BGRA with swscale.
class VideoView : public QWidget, public IAVView {
 public:
  explicit VideoView(TAVPlayer& player, QWidget* parent = nullptr);
  ~VideoView() override;

  void ShowFrame(AVFrame* AFrame) override;
  void SetFrameSize(int32_t AWidth, int32_t AHeight) override;
  void Clear(uint32_t AColor) override;

  // Where the picture is painted, in the widget's coordinates; empty while
  // there is no picture.
  QRect PictureRect() const;
  // The size last given by SetFrameSize.
  QSize FrameSize() const { return frameSize_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void ConvertToBgra(const AVFrame* frame);

  TAVPlayer& player_;
  platform::Bitmap picture_;  // the last picture shown, BGRA
  bool hasPicture_ = false;
  double pixelAspect_ = 1.0;  // the picture's sample aspect ratio
  QSize frameSize_;
  QColor clearColor_{Qt::black};
  SwsContext* converter_ = nullptr;  // pictures that are not BGRA
  bool reportedFormat_ = false;      // an unconvertible format was logged
};

}  // namespace player
