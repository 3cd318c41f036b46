// Audio paths: the chain ends in aformat with what the encoder accepts (or
// what -ar, -ac and -sample_fmt ask), so the graph inserts the resampler;
// filtered frames go to the audio callback and the encoder.
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
}

#include "tool/run_state.h"

namespace tool {

namespace {

// "a|b|c" of a codec's list, ended by `end`.
template <typename T, typename Name>
std::string Joined(const T* list, T end, Name name) {
  std::string text;
  for (; list && *list != end; ++list) text += (text.empty() ? "" : "|") + name(*list);
  return text;
}

std::string ChannelLayouts(const AVCodec* codec, int channels) {
  char text[128];
  std::string list;
  if (channels) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    av_channel_layout_describe(&layout, text, sizeof text);
    return text;
  }
  for (const AVChannelLayout* l = codec->ch_layouts; l && l->nb_channels; ++l) {
    av_channel_layout_describe(l, text, sizeof text);
    list += (list.empty() ? "" : "|") + std::string(text);
  }
  return list;
}

}  // namespace

std::string AudioFormat(const StreamPath& path) {
  const OutputArgs& args = *path.output;
  const AVCodec* codec = path.encoder->codec;
  const std::string formats =
      args.sampleFormat != AV_SAMPLE_FMT_NONE
          ? av_get_sample_fmt_name(args.sampleFormat)
          : Joined(codec->sample_fmts, AV_SAMPLE_FMT_NONE, [](AVSampleFormat f) { return std::string(av_get_sample_fmt_name(f)); });
  const std::string rates = args.sampleRate ? std::to_string(args.sampleRate)
                                            : Joined(codec->supported_samplerates, 0, [](int r) { return std::to_string(r); });
  const std::string layouts = ChannelLayouts(codec, args.channels);
  std::string format;
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"sample_fmts", formats},
                                   {"sample_rates", rates},
                                   {"channel_layouts", layouts}})
    if (!value.empty()) format += (format.empty() ? "" : ":") + std::string(key) + "=" + value;
  return format.empty() ? "anull" : "aformat=" + format;
}

std::string AudioChain(const StreamPath& path) {
  std::string chain;
  if (!path.inputTrim.empty()) chain += "a" + path.inputTrim + ",";
  if (!path.filters.empty()) chain += path.filters + ",";
  chain += AudioFormat(path);
  if (!path.outputTrim.empty()) chain += "," + path.outputTrim;
  return chain;
}

int WriteAudio(Run& run, StreamPath& path, AVFrame* frame) {
  if (path.done) return 0;
  if (frame) {
    // Frames keep their time (an input seek can start the output a little
    // after zero); frames without one follow the previous one.
    if (frame->pts != AV_NOPTS_VALUE)
      frame->pts = av_rescale_q(frame->pts, av_buffersink_get_time_base(path.chain.sink), path.encoder->time_base) -
                   OutputStart(path, path.encoder->time_base);
    else
      frame->pts = path.nextPts;
    path.nextPts = frame->pts + frame->nb_samples;
    run.Audio(frame);
  }
  return EncodeFrame(path, frame);
}

}  // namespace tool
