// The video callback's view of an output picture: a packed BGRA copy (rows
// exactly width * 4 bytes apart, as the program wraps the plane without a
// stride). A changed copy is converted back into the picture that is encoded.
// Nothing here runs when the callback slot is empty.
extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "tool/run_state.h"

namespace tool {

int ShowPicture(Run& run, StreamPath& path, AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  path.toBgra = sws_getCachedContext(path.toBgra, frame->width, frame->height, format, frame->width, frame->height,
                                     AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  AVFrame* bgra = av_frame_alloc();
  if (!path.toBgra || !bgra) {
    av_frame_free(&bgra);
    return AVERROR(ENOMEM);
  }
  bgra->format = AV_PIX_FMT_BGRA;
  bgra->width = frame->width;
  bgra->height = frame->height;
  bgra->pts = frame->pts;
  int ret = av_frame_get_buffer(bgra, 1);
  if (ret >= 0) ret = sws_scale(path.toBgra, frame->data, frame->linesize, 0, frame->height, bgra->data, bgra->linesize);
  if (ret >= 0 && run.Picture(bgra, frame->pts * av_q2d(path.encoder->time_base))) {
    path.fromBgra = sws_getCachedContext(path.fromBgra, frame->width, frame->height, AV_PIX_FMT_BGRA, frame->width,
                                         frame->height, format, SWS_BICUBIC, nullptr, nullptr, nullptr);
    ret = path.fromBgra ? av_frame_make_writable(frame) : AVERROR(ENOMEM);
    if (ret >= 0)
      ret = sws_scale(path.fromBgra, bgra->data, bgra->linesize, 0, frame->height, frame->data, frame->linesize);
  }
  av_frame_free(&bgra);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to convert a picture for the video callback: %s\n", ErrorText(ret).c_str());
    return ret;
  }
  return 0;
}

}  // namespace tool
