// Video paths: the chain ends in the output's size and a pixel format the
// encoder accepts; filtered pictures go to the video callback and are put
// in the output's frame slots (1/rate apart) before they are encoded.
#include <algorithm>
#include <cmath>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/pixdesc.h>
}

#include "tool/run_state.h"

namespace tool {

namespace {

void Append(std::string& chain, const std::string& filter) {
  if (!filter.empty()) chain += (chain.empty() ? "" : ",") + filter;
}

}  // namespace

std::string VideoFormat(const StreamPath& path) {
  const OutputArgs& args = *path.output;
  std::string chain;
  if (args.width || args.height) Append(chain, "scale=" + std::to_string(args.width) + ":" + std::to_string(args.height));
  std::string formats;
  if (args.pixelFormat != AV_PIX_FMT_NONE)
    formats = av_get_pix_fmt_name(args.pixelFormat);
  else
    for (const AVPixelFormat* f = path.encoder->codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
      formats += (formats.empty() ? "" : "|") + std::string(av_get_pix_fmt_name(*f));
  if (!formats.empty()) Append(chain, "format=pix_fmts=" + formats);
  return chain.empty() ? "null" : chain;
}

std::string VideoChain(const StreamPath& path) {
  AVCodecContext* enc = path.encoder;
  std::string chain;
  Append(chain, path.inputTrim);
  Append(chain, path.filters);
  if (avcodec_is_open(enc)) {
    // A chain rebuilt for pictures of another shape still gives the encoder
    // what it was opened for.
    Append(chain, "scale=" + std::to_string(enc->width) + ":" + std::to_string(enc->height));
    Append(chain, std::string("format=") + av_get_pix_fmt_name(enc->pix_fmt));
  } else {
    Append(chain, VideoFormat(path));
  }
  Append(chain, path.outputTrim);
  return chain;
}

// How long a picture lasts, in slots: its input rate's frame time (or,
// unfiltered, its own packet's), at most one slot.
double SlotsLasting(const StreamPath& path, const AVFrame* frame) {
  const double slot = av_q2d(path.encoder->time_base);
  double duration = 1;
  const AVRational rate = av_buffersink_get_frame_rate(path.chain.sink);
  if (rate.num > 0 && rate.den > 0) duration = std::min(1.0, 1 / (av_q2d(rate) * slot));
  if (path.filters.empty() && path.inputIndex >= 0 && frame->pkt_duration > 0)
    if (const long own = std::lrint(frame->pkt_duration * av_q2d(path.source.timeBase) / slot); own > 0)
      duration = static_cast<double>(own);
  return duration;
}

// How many slots a picture at `slot` (in frames, fractional) fills: constant
// rate outputs repeat a picture to fill a gap and drop one that falls more
// than a slot behind; variable rate ones only drop pictures that fall
// behind, and start a picture after a gap at its own time; passthrough
// keeps every picture.
int64_t SlotsFor(StreamPath& path, double slot, double duration) {
  const double behind = slot - static_cast<double>(path.nextPts);
  const double delta = behind + duration;
  if (path.sync == StreamPath::Sync::kPassthrough) {
    path.nextPts = std::max<int64_t>(path.nextPts, std::llrint(slot));
    return 1;
  }
  if (path.sync == StreamPath::Sync::kConstant) {
    if (delta < -1.1) return 0;
    return delta > 1.1 ? std::llrint(delta) : 1;
  }
  if (delta <= -0.6) return 0;
  if (delta > 0.6 && behind > 0) path.nextPts = std::llrint(slot);
  return 1;
}

int WriteVideo(Run& run, StreamPath& path, AVFrame* frame) {
  if (path.done) return 0;
  if (!frame) return EncodeFrame(path, nullptr);
  const AVRational encoderBase = path.encoder->time_base;
  double slot = frame->pts == AV_NOPTS_VALUE
                    ? static_cast<double>(path.nextPts)
                    : (frame->pts * av_q2d(av_buffersink_get_time_base(path.chain.sink)) -
                       OutputStart(path, AV_TIME_BASE_Q) / 1e6) / av_q2d(encoderBase);
  // Nudged off exact midpoints, so rounding goes the same way as in the
  // ffmpeg program.
  if (slot != 0) slot += (slot > 0 ? 1.0 : -1.0) / (1 << 17);
  const int64_t slots = SlotsFor(path, slot, SlotsLasting(path, frame));
  if (slots == 0) return 0;
  frame->pts = path.nextPts;
  if (run.wantsPictures())
    if (int ret = ShowPicture(run, path, frame); ret < 0) return ret;
  // The encoder chooses its own picture types; a fixed quality (-q) holds
  // for every picture.
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  frame->quality = path.encoder->global_quality;
  const int64_t limitUs = path.output->durationUs;
  for (int64_t i = 0; i < slots; ++i) {
    // Repeats fill a gap in the time stamps, which can be long: a stop ends them.
    if (i > 0 && run.InterruptRequested()) break;
    // The output's -t ends the stream at the first slot that reaches it.
    if (limitUs != kNoTime && av_compare_ts(path.nextPts, encoderBase, limitUs, AV_TIME_BASE_Q) >= 0)
      return EncodeFrame(path, nullptr);
    frame->pts = path.nextPts++;
    if (int ret = EncodeFrame(path, frame); ret < 0) return ret;
  }
  return 0;
}

}  // namespace tool
