// A view for the player's video tests: records, on the UI thread, every size
// it is told, every clear, and every picture it is shown (its pixels, its pts
// in seconds, when it came and where the player's clock stood then), and
// counts pictures that break the view contract (a size it was not told, rows
// shorter than AlignVideoWidth(width)).
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "avlib/avlib.h"
#include "player/player.h"

namespace video_testing {

struct Picture {
  double pts = NAN;        // seconds (the stream's time base), NaN without one
  int width = 0, height = 0;
  int format = -1;
  int64_t shownAt = 0;     // av_gettime_relative() at ShowFrame, microseconds
  double position = 0;     // the player's Position() at ShowFrame
  std::vector<uint8_t> pixels;  // BGRA: rows of width x 4 bytes; YUV 4:2:0: the three planes packed
  uint32_t Pixel(int x, int y) const {  // BGRA only, as 0xAARRGGBB
    uint32_t value;
    std::memcpy(&value, pixels.data() + (static_cast<size_t>(y) * width + x) * 4, 4);
    return value;
  }
};

class TestView : public player::IAVView {
 public:
  // `player` (optional) is asked for Position() and the time base of the pts.
  explicit TestView(player::TAVPlayer* player = nullptr, bool keepPixels = true)
      : player_(player), keepPixels_(keepPixels) {}

  void ShowFrame(AVFrame* frame) override {
    Picture picture;
    picture.shownAt = avlib::avutil.av_gettime_relative();
    picture.width = frame->width;
    picture.height = frame->height;
    picture.format = frame->format;
    if (player_) {
      picture.position = player_->Position();
      if (const AVCodecContext* ctx = player_->VideoCodecCtx(); ctx && frame->pts != AV_NOPTS_VALUE)
        picture.pts = frame->pts * av_q2d(ctx->pkt_timebase);
    }
    if (frame->width != width_ || frame->height != height_) ++contractBreaks;
    if (frame->format == AV_PIX_FMT_BGRA) {
      // Rows top to bottom, each holding AlignVideoWidth(width) pixels.
      if (frame->linesize[0] < player::AlignVideoWidth(frame->width) * 4) ++contractBreaks;
      if (keepPixels_) {
        picture.pixels.resize(static_cast<size_t>(frame->width) * frame->height * 4);
        for (int y = 0; y < frame->height; ++y)
          std::memcpy(picture.pixels.data() + static_cast<size_t>(y) * frame->width * 4,
                      frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], frame->width * 4);
      }
    } else if (frame->format == AV_PIX_FMT_YUV420P) {
      if (frame->linesize[0] < frame->width || frame->linesize[1] < (frame->width + 1) / 2 ||
          frame->linesize[2] < (frame->width + 1) / 2)
        ++contractBreaks;
    }
    if (frame->format == AV_PIX_FMT_YUV420P && keepPixels_) {
      const int cw = (frame->width + 1) / 2, ch = (frame->height + 1) / 2;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? cw : frame->width, h = plane ? ch : frame->height;
        for (int y = 0; y < h; ++y) {
          const uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
          picture.pixels.insert(picture.pixels.end(), row, row + w);
        }
      }
    }
    pictures.push_back(std::move(picture));
    if (onShow) onShow(frame);
    if (showDelay.count() > 0) std::this_thread::sleep_for(showDelay);
  }
  void SetFrameSize(int32_t width, int32_t height) override {
    width_ = width;
    height_ = height;
    sizes.push_back({width, height});
  }
  void Clear(uint32_t color) override {
    ++clears;
    lastClear = color;
  }

  int Width() const { return width_; }
  int Height() const { return height_; }

  std::vector<Picture> pictures;
  std::vector<std::pair<int, int>> sizes;  // every SetFrameSize, in order
  int clears = 0;
  uint32_t lastClear = 0;
  int contractBreaks = 0;
  std::function<void(AVFrame*)> onShow;
  std::chrono::milliseconds showDelay{0};  // a slow painter

 private:
  player::TAVPlayer* player_;
  bool keepPixels_;
  int width_ = 0, height_ = 0;
};

}  // namespace video_testing
