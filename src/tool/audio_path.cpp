// The audio filter graph of one output stream:
// abuffer -> [input trim] -> [-af] -> aformat (output rate, layout, sample
// format; the graph inserts the resampler) -> abuffersink.
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "tool/run_state.h"

namespace tool {

namespace {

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

void FreeGraph(AudioPath& path) {
  avfilter_graph_free(&path.graph);
  path.source = path.sink = nullptr;
  av_channel_layout_uninit(&path.graphLayout);
  path.graphRate = 0;
  path.graphFormat = -1;
}

bool GraphFits(const AudioPath& path, const AVFrame* frame) {
  return path.graph && path.graphRate == frame->sample_rate && path.graphFormat == frame->format &&
         av_channel_layout_compare(&path.graphLayout, &frame->ch_layout) == 0;
}

int BuildGraph(AudioPath& path, const AVFrame* frame, const AVRational timeBase) {
  path.graph = avfilter_graph_alloc();
  if (!path.graph) return AVERROR(ENOMEM);
  // One thread per graph: runs must not compete for a shared pool.
  path.graph->nb_threads = 1;
  const std::string sourceArgs = "time_base=" + std::to_string(timeBase.num) + "/" + std::to_string(timeBase.den) +
                                 ":sample_rate=" + std::to_string(frame->sample_rate) + ":sample_fmt=" +
                                 av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)) +
                                 ":channel_layout=" + LayoutName(frame->ch_layout);
  int ret = avfilter_graph_create_filter(&path.source, avfilter_get_by_name("abuffer"), "in", sourceArgs.c_str(),
                                         nullptr, path.graph);
  if (ret < 0) return ret;
  ret = avfilter_graph_create_filter(&path.sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                     path.graph);
  if (ret < 0) return ret;

  const AVCodecContext* enc = path.encoder;
  std::string chain;
  if (!path.inputTrim.empty()) chain += path.inputTrim + ",";
  if (!path.filters.empty()) chain += path.filters + ",";
  chain += std::string("aformat=sample_fmts=") + av_get_sample_fmt_name(enc->sample_fmt) +
           ":sample_rates=" + std::to_string(enc->sample_rate) + ":channel_layouts=" + LayoutName(enc->ch_layout);

  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (!outputs || !inputs) {
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    return AVERROR(ENOMEM);
  }
  outputs->name = av_strdup("in");
  outputs->filter_ctx = path.source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = path.sink;
  ret = avfilter_graph_parse_ptr(path.graph, chain.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  if (ret >= 0) ret = avfilter_graph_config(path.graph, nullptr);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to set up the audio filters '%s': %s\n", chain.c_str(), ErrorText(ret).c_str());
    return ret;
  }
  // Encoders without variable frame sizes get frames of exactly their size.
  if (enc->frame_size > 0 && !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
    av_buffersink_set_frame_size(path.sink, enc->frame_size);
  path.graphRate = frame->sample_rate;
  path.graphFormat = frame->format;
  return av_channel_layout_copy(&path.graphLayout, &frame->ch_layout);
}

// Moves every frame the graph has ready to the encoder. Sets *ended when
// the graph reached its end (its input closed or the input trim ended).
int Drain(Run& run, AudioPath& path, bool* ended) {
  *ended = false;
  AVFrame* frame = av_frame_alloc();
  if (!frame) return AVERROR(ENOMEM);
  int ret = 0;
  while (!path.done) {
    ret = av_buffersink_get_frame(path.sink, frame);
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
    ret = WriteAudio(run, path, frame);
    av_frame_unref(frame);
    if (ret < 0) break;
  }
  av_frame_free(&frame);
  return ret;
}

// Closes the graph's input and moves what it still holds to the encoder.
int CloseGraph(Run& run, AudioPath& path) {
  if (!path.graph) return 0;
  int ret = av_buffersrc_add_frame(path.source, nullptr);
  bool ended = false;
  if (ret >= 0) ret = Drain(run, path, &ended);
  FreeGraph(path);
  return ret;
}

}  // namespace

AudioPath::~AudioPath() {
  FreeGraph(*this);
  avcodec_free_context(&encoder);
}

int FeedAudio(Run& run, AudioPath& path, const AVFrame* frame) {
  if (path.done) return 0;
  if (!frame) {
    // End of input: drain the graph, then flush the encoder.
    int ret = CloseGraph(run, path);
    if (ret >= 0 && !path.done) ret = WriteAudio(run, path, nullptr);
    return ret;
  }
  int ret = 0;
  if (!GraphFits(path, frame)) {
    // The decoded format changed (or this is the first frame): finish the
    // old graph and build one for the new format.
    if ((ret = CloseGraph(run, path)) < 0) return ret;
    if (path.done) return 0;
    const AVStream* st = run.inputs[path.inputIndex]->ctx->streams[path.streamIndex];
    if ((ret = BuildGraph(path, frame, st->time_base)) < 0) return ret;
  }
  ret = av_buffersrc_add_frame_flags(path.source, const_cast<AVFrame*>(frame), AV_BUFFERSRC_FLAG_KEEP_REF);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to filter an audio frame: %s\n", ErrorText(ret).c_str());
    return ret;
  }
  bool ended = false;
  ret = Drain(run, path, &ended);
  // The input trim ended the graph: this path has all it needs.
  if (ret >= 0 && ended && !path.done) {
    FreeGraph(path);
    ret = WriteAudio(run, path, nullptr);
  }
  return ret;
}

}  // namespace tool
