// The decoded side of an output stream: frames enter the path's filter chain
// (built for their shape and rebuilt when it changes) and what comes out goes
// to the writer of the path's kind.
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include "tool/run_state.h"

namespace tool {

namespace {

std::string Ratio(AVRational q) { return std::to_string(q.num) + "/" + std::to_string(q.den); }

std::string LayoutName(const AVChannelLayout& layout) {
  char text[128];
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    AVChannelLayout def{};
    av_channel_layout_default(&def, layout.nb_channels);
    av_channel_layout_describe(&def, text, sizeof text);
    av_channel_layout_uninit(&def);
  } else {
    av_channel_layout_describe(&layout, text, sizeof text);
  }
  return text;
}

int Write(Run& run, StreamPath& path, AVFrame* frame) {
  return path.kind == AVMEDIA_TYPE_AUDIO ? WriteAudio(run, path, frame) : WriteVideo(run, path, frame);
}

// Moves every frame the chain has ready to the writer. Sets *ended when the
// chain reached its end (its input closed or a trim ended). A stop ends it
// before the next frame: filters that go on after their input ended (apad,
// tpad) could otherwise keep it busy for as long as they pad.
int Drain(Run& run, StreamPath& path, bool* ended) {
  *ended = false;
  AVFrame* frame = av_frame_alloc();
  if (!frame) return AVERROR(ENOMEM);
  int ret = 0;
  while (!path.done && !run.InterruptRequested()) {
    ret = av_buffersink_get_frame(path.chain.sink, frame);
    if (ret == AVERROR(EAGAIN)) {
      ret = 0;
      break;
    }
    if (ret == AVERROR_EOF) {
      *ended = true;
      ret = 0;
      break;
    }
    if (ret < 0) break;
    ret = Write(run, path, frame);
    av_frame_unref(frame);
    if (ret < 0) break;
  }
  av_frame_free(&frame);
  return ret;
}

// Closes the chain's input and moves what it still holds on; after a stop
// the chain is dropped with what it holds.
int CloseChain(Run& run, StreamPath& path) {
  if (!path.chain.graph) return 0;
  int ret = 0;
  if (!run.stopRequested()) {
    ret = av_buffersrc_add_frame(path.chain.source, nullptr);
    bool ended = false;
    if (ret >= 0) ret = Drain(run, path, &ended);
  }
  FreeChain(path.chain);
  return ret;
}

}  // namespace

StreamPath::~StreamPath() {
  av_bsf_free(&bsf);
  avcodec_free_context(&encoder);
  sws_freeContext(toBgra);
  sws_freeContext(fromBgra);
}

int64_t OutputStart(const StreamPath& path, AVRational timeBase) {
  const int64_t start = path.output->seekUs;
  return start == kNoTime ? 0 : av_rescale_q(start, AV_TIME_BASE_Q, timeBase);
}

std::string SourceArgs(const FrameSource& source, const AVFrame* frame) {
  const std::string timeBase = "time_base=" + Ratio(source.timeBase);
  if (source.kind == AVMEDIA_TYPE_AUDIO)
    return timeBase + ":sample_rate=" + std::to_string(frame->sample_rate) +
           ":sample_fmt=" + av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)) +
           ":channel_layout=" + LayoutName(frame->ch_layout);
  AVRational aspect = source.aspect.num ? source.aspect : frame->sample_aspect_ratio;
  if (aspect.num <= 0 || aspect.den <= 0) aspect = {0, 1};
  std::string args = timeBase + ":video_size=" + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                     ":pix_fmt=" + std::to_string(frame->format) + ":pixel_aspect=" + Ratio(aspect);
  if (source.frameRate.num > 0) args += ":frame_rate=" + Ratio(source.frameRate);
  return args;
}

int BuildPathChain(StreamPath& path, const AVFrame* frame) {
  const std::string description = path.kind == AVMEDIA_TYPE_AUDIO ? AudioChain(path) : VideoChain(path);
  int ret = BuildChain(path.chain, path.kind, SourceArgs(path.source, frame), description);
  if (ret < 0) return ret;
  FitChainToEncoder(path);
  return 0;
}

void FitChainToEncoder(StreamPath& path) {
  // Encoders without variable frame sizes get frames of exactly their size.
  AVCodecContext* enc = path.encoder;
  if (path.kind == AVMEDIA_TYPE_AUDIO && path.chain.sink && avcodec_is_open(enc) && enc->frame_size > 0 &&
      !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
    av_buffersink_set_frame_size(path.chain.sink, enc->frame_size);
}

int FeedPath(Run& run, StreamPath& path, const AVFrame* frame) {
  if (path.done) return 0;
  if (!frame) {
    // End of input (or of the run, after a stop): drain the chain, then
    // flush the encoder (opened now, from the stream's parameters, if no
    // frame ever came).
    int ret = avcodec_is_open(path.encoder) ? 0 : FinishPathFromStream(run, path);
    if (ret < 0) {
      path.done = true;  // an encoder that failed to open is not tried again
      return ret;
    }
    ret = CloseChain(run, path);
    if (ret >= 0 && !path.done) ret = Write(run, path, nullptr);
    return ret;
  }
  // After a stop no frame enters a chain: the path only ends.
  if (run.stopRequested()) return 0;
  int ret = 0;
  if (!path.chain.graph || path.chain.sourceArgs != SourceArgs(path.source, frame)) {
    // The decoded shape changed (or this is the first frame of a rebuilt
    // chain): finish the old chain and build one for the new shape.
    if ((ret = CloseChain(run, path)) < 0) return ret;
    if (path.done) return 0;
    if ((ret = BuildPathChain(path, frame)) < 0) return ret;
    // As in the ffmpeg program, the encoder takes the shape of the first
    // filtered frame, whatever the container said.
    if (!avcodec_is_open(path.encoder)) {
      if ((ret = OpenEncoder(run, path)) < 0) {
        path.done = true;  // not tried again when the run ends
        return ret;
      }
      FitChainToEncoder(path);
      if ((ret = StartOutputWhenReady(run, *path.file)) < 0) return ret;
    }
  }
  ret = av_buffersrc_add_frame_flags(path.chain.source, const_cast<AVFrame*>(frame), AV_BUFFERSRC_FLAG_KEEP_REF);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to filter a frame: %s\n", ErrorText(ret).c_str());
    return ret;
  }
  bool ended = false;
  ret = Drain(run, path, &ended);
  // A trim ended the chain: this path has all it needs.
  if (ret >= 0 && ended && !path.done) {
    FreeChain(path.chain);
    ret = Write(run, path, nullptr);
  }
  return ret;
}

}  // namespace tool
