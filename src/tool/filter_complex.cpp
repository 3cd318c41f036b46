// -filter_complex graphs: their inputs are fed by input streams' decoders
// (named "[1:v]" or, unnamed, the first input stream of the pad's kind no
// other graph input takes), their outputs feed output streams (named
// "[label]" and taken by -map "[label]", or unnamed and taken by the first
// output).
#include <cstdlib>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
}

#include "tool/run_state.h"

namespace tool {

namespace {

// Logs the message with its single string argument and returns the error code unchanged.
int Fail(int ret, const char* format, const char* a) {
  av_log(nullptr, AV_LOG_ERROR, format, a);
  return ret;
}

// The graph being built is already in run.graphs. Two unnamed pads of the same kind therefore get
// different streams.
bool Taken(const Run& run, int input, int stream) {
  for (const auto& graph : run.graphs)
    for (const ComplexInput& in : graph->inputs)
      if (in.input == input && in.stream == stream) return true;
  return false;
}

// The input stream feeding a graph input pad.
int ResolveInput(const Run& run, const char* name, AVMediaType kind, StreamRef& ref) {
  std::vector<StreamRef> refs;
  // A named pad such as "1:v" resolves through MappedStreams. An unnamed pad considers every
  // stream that is not taken and not disabled. In both cases the first stream of the pad's kind
  // wins, e.g. two unnamed video pads over a single video stream leave the second pad failing.
  if (name && *name) {
    if (int ret = MappedStreams(run, name, refs); ret < 0) return ret;
  } else {
    for (size_t i = 0; i < run.inputs.size(); ++i)
      for (unsigned s = 0; s < run.inputs[i]->ctx->nb_streams; ++s)
        if (!Taken(run, static_cast<int>(i), static_cast<int>(s)) && !StreamDisabled(*run.inputs[i], static_cast<int>(s)))
          refs.push_back({static_cast<int>(i), static_cast<int>(s)});
  }
  for (const StreamRef& r : refs)
    if (run.inputs[r.input]->ctx->streams[r.stream]->codecpar->codec_type == kind) {
      ref = r;
      return 0;
    }
  return Fail(AVERROR(EINVAL), "No input stream of the right kind for filter graph input '%s'\n", name ? name : "");
}

// buffer -> [input trim] -> the graph's pad.
int ConnectInput(Run& run, ComplexGraph& graph, AVFilterInOut* pad) {
  const AVMediaType kind = avfilter_pad_get_type(pad->filter_ctx->input_pads, pad->pad_idx);
  StreamRef ref{};
  if (int ret = ResolveInput(run, pad->name, kind, ref); ret < 0) return ret;
  InputFile& in = *run.inputs[ref.input];
  // The decoder is opened before the stream is described for the buffer source.
  if (int ret = OpenDecoder(in, ref.stream); ret < 0) return ret;
  ComplexInput input;
  input.input = ref.input;
  input.stream = ref.stream;
  input.clock = SourceOf(in, ref.stream);
  AVFrame* shape = av_frame_alloc();
  if (!shape) return AVERROR(ENOMEM);
  int ret = DescribeStream(in, ref.stream, shape);
  const bool audio = kind == AVMEDIA_TYPE_AUDIO;
  const std::string name = "graph input " + std::to_string(ref.input) + ":" + std::to_string(ref.stream);
  if (ret >= 0)
    ret = avfilter_graph_create_filter(&input.source, avfilter_get_by_name(audio ? "abuffer" : "buffer"), name.c_str(),
                                       SourceArgs(input.clock, shape).c_str(), nullptr, graph.graph);
  av_frame_free(&shape);
  if (ret < 0) return ret;
  AVFilterContext* last = input.source;
  // Only the text after the first '=' of the trim string goes to trim or atrim as arguments.
  // Without an '=', the whole text is used.
  if (const std::string trim = InputTrim(*in.args); !trim.empty()) {
    AVFilterContext* trimmer = nullptr;
    ret = avfilter_graph_create_filter(&trimmer, avfilter_get_by_name(audio ? "atrim" : "trim"), (name + " trim").c_str(),
                                       trim.c_str() + trim.find('=') + 1, nullptr, graph.graph);
    if (ret >= 0) ret = avfilter_link(last, 0, trimmer, 0);
    if (ret < 0) return ret;
    last = trimmer;
  }
  if ((ret = avfilter_link(last, 0, pad->filter_ctx, pad->pad_idx)) < 0) return ret;
  // An input is recorded only once it is fully linked, so Taken and FeedComplexGraphs never see a
  // half-built one.
  graph.inputs.push_back(input);
  return 0;
}

// The pad is only recorded here. Its sink is created later by BindComplexOutput, once some output
// takes it.
int AddOutput(ComplexGraph& graph, AVFilterInOut* pad) {
  ComplexOutput output;
  output.label = pad->name ? pad->name : "";
  output.kind = avfilter_pad_get_type(pad->filter_ctx->output_pads, pad->pad_idx);
  if (output.kind != AVMEDIA_TYPE_AUDIO && output.kind != AVMEDIA_TYPE_VIDEO)
    return Fail(AVERROR(EINVAL), "Filter graph output '%s' is neither audio nor video\n", output.label.c_str());
  output.pad = pad->filter_ctx;
  output.padIndex = static_cast<unsigned>(pad->pad_idx);
  graph.outputs.push_back(output);
  return 0;
}

// The sink only knows these values after avfilter_graph_config, so this runs only on configured
// graphs.
int ShapeOfSink(const AVFilterContext* sink, AVFrame* f) {
  f->format = av_buffersink_get_format(sink);
  f->width = av_buffersink_get_w(sink);
  f->height = av_buffersink_get_h(sink);
  f->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
  f->sample_rate = av_buffersink_get_sample_rate(sink);
  return av_buffersink_get_ch_layout(sink, &f->ch_layout);
}

// Opens the encoder of the path a configured graph output feeds.
int FinishOutputPath(const Run& run, const ComplexOutput& output) {
  StreamPath& path = *output.path;
  AVRational rate = av_buffersink_get_frame_rate(output.sink);
  // A missing or non-positive rate becomes {0, 1}. VideoRate then treats a graph output as keeping
  // the graph's own times.
  if (rate.num <= 0 || rate.den <= 0) rate = {0, 1};
  path.source = {output.kind, av_buffersink_get_time_base(output.sink), rate, {0, 1}};
  AVFrame* shape = av_frame_alloc();
  if (!shape) return AVERROR(ENOMEM);
  int ret = ShapeOfSink(output.sink, shape);
  if (ret >= 0) ret = FinishEncodedPath(run, path, shape);
  av_frame_free(&shape);
  return ret;
}

// One thread per graph, as with simple chains. Input pads are connected before output pads are
// recorded. The description is stored even on failure so that later messages can name it.
int OpenGraph(Run& run, ComplexGraph& graph, const std::string& description) {
  graph.graph = avfilter_graph_alloc();
  if (!graph.graph) return AVERROR(ENOMEM);
  graph.graph->nb_threads = 1;
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  int ret = avfilter_graph_parse2(graph.graph, description.c_str(), &inputs, &outputs);
  for (AVFilterInOut* pad = inputs; ret >= 0 && pad; pad = pad->next) ret = ConnectInput(run, graph, pad);
  for (AVFilterInOut* pad = outputs; ret >= 0 && pad; pad = pad->next) ret = AddOutput(graph, pad);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (ret < 0)
    av_log(nullptr, AV_LOG_ERROR, "Failed to set up the filter graph '%s': %s\n", description.c_str(),
           ErrorText(ret).c_str());
  graph.description = description;
  return ret;
}

// Ends the paths of the graph's outputs where they are, without draining
// the graph: their encoders are flushed and the graph gets nothing more.
int EndOutputs(Run& run, ComplexGraph& graph) {
  for (ComplexOutput& output : graph.outputs) {
    if (output.ended) continue;
    // The flag is set before feeding the end, so a failed flush is not attempted again.
    output.ended = true;
    if (int ret = FeedPath(run, *output.path, nullptr); ret < 0) return ret;
  }
  return 0;
}

// Moves what a graph's outputs have ready to their paths. A stop ends the
// outputs before the next frame, also while the graph drains filters that
// go on after their input ended.
int Pull(Run& run, ComplexGraph& graph) {
  AVFrame* frame = av_frame_alloc();
  if (!frame) return AVERROR(ENOMEM);
  int ret = 0;
  for (ComplexOutput& output : graph.outputs) {
    // A finished path (its -t reached) takes nothing more; a graph that never
    // ends (a loop, a source) would otherwise be pulled forever.
    while (!output.ended && !output.path->done && ret >= 0 && !run.InterruptRequested()) {
      ret = av_buffersink_get_frame(output.sink, frame);
      // EAGAIN means the graph needs more input, so the loop moves on to the next output.
      if (ret == AVERROR(EAGAIN)) {
        ret = 0;
        break;
      }
      if (ret == AVERROR_EOF) {
        output.ended = true;
        ret = FeedPath(run, *output.path, nullptr);
        break;
      }
      if (ret >= 0) ret = FeedPath(run, *output.path, frame);
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  // A stop is honoured only after this round of pulling, ending every output that is still open.
  if (ret >= 0 && run.stopRequested()) ret = EndOutputs(run, graph);
  return ret;
}

}  // namespace

int OpenComplexGraphs(Run& run) {
  for (const std::string& description : run.job.filterGraphs) {
    // Each graph joins run.graphs before it is opened, so Taken already sees the inputs of earlier
    // graphs.
    run.graphs.push_back(std::make_unique<ComplexGraph>());
    if (int ret = OpenGraph(run, *run.graphs.back(), description); ret < 0) return ret;
  }
  return 0;
}

// Only outputs not yet bound can match. An empty label finds the first unnamed one.
ComplexOutput* FindComplexOutput(Run& run, const std::string& label) {
  for (const auto& graph : run.graphs)
    for (ComplexOutput& output : graph->outputs)
      if (!output.path && output.label == label) return &output;
  return nullptr;
}

// The output's filter description is parsed between the graph pad and a new sink in the same
// graph. The path is bound only on success.
int BindComplexOutput(ComplexOutput& output, StreamPath& path, const std::string& description) {
  AVFilterGraph* graph = output.pad->graph;
  const bool audio = output.kind == AVMEDIA_TYPE_AUDIO;
  const std::string name = "graph output " + (output.label.empty() ? std::to_string(path.stream->index) : output.label);
  int ret = avfilter_graph_create_filter(&output.sink, avfilter_get_by_name(audio ? "abuffersink" : "buffersink"),
                                         name.c_str(), nullptr, nullptr, graph);
  AVFilterInOut* from = avfilter_inout_alloc();
  AVFilterInOut* to = avfilter_inout_alloc();
  if (ret >= 0 && from && to) {
    from->name = av_strdup("in");
    from->filter_ctx = output.pad;
    from->pad_idx = static_cast<int>(output.padIndex);
    to->name = av_strdup("out");
    to->filter_ctx = output.sink;
    ret = avfilter_graph_parse_ptr(graph, description.c_str(), &to, &from, nullptr);
  } else if (ret >= 0) {
    ret = AVERROR(ENOMEM);
  }
  avfilter_inout_free(&from);
  avfilter_inout_free(&to);
  if (ret >= 0) output.path = &path;
  return ret;
}

// This must run after every output has been bound. Each graph is checked, configured and then has
// its encoders opened, before the next graph is handled.
int ConfigureComplexGraphs(Run& run) {
  for (const auto& graph : run.graphs) {
    for (const ComplexOutput& output : graph->outputs)
      if (!output.path)
        return Fail(AVERROR(EINVAL), "Filter graph output '%s' is not taken by any output\n", output.label.c_str());
    if (int ret = avfilter_graph_config(graph->graph, nullptr); ret < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Failed to set up the filter graph '%s': %s\n", graph->description.c_str(),
             ErrorText(ret).c_str());
      return ret;
    }
    for (const ComplexOutput& output : graph->outputs)
      if (int ret = FinishOutputPath(run, output); ret < 0) return ret;
  }
  return 0;
}

int FeedComplexGraphs(Run& run, int input, int stream, const AVFrame* frame) {
  for (const auto& graph : run.graphs) {
    bool fed = false;
    for (ComplexInput& in : graph->inputs) {
      if (in.closed || in.input != input || in.stream != stream) continue;
      // A null frame closes the input. KEEP_REF leaves the caller's frame intact for the other
      // graphs that read the same stream.
      in.closed = !frame;
      const int ret = av_buffersrc_add_frame_flags(in.source, const_cast<AVFrame*>(frame), AV_BUFFERSRC_FLAG_KEEP_REF);
      if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to filter a frame: %s\n", ErrorText(ret).c_str());
        return ret;
      }
      fed = true;
    }
    // Only graphs that actually received something are pulled.
    if (fed)
      if (int ret = Pull(run, *graph); ret < 0) return ret;
  }
  return 0;
}

// The answer is true only when an open graph input reads this stream and that graph still has an
// output path that is not finished.
bool ComplexGraphsWant(const Run& run, int input, int stream) {
  for (const auto& graph : run.graphs) {
    bool feeds = false;
    for (const ComplexInput& in : graph->inputs) feeds |= !in.closed && in.input == input && in.stream == stream;
    if (!feeds) continue;
    for (const ComplexOutput& output : graph->outputs)
      if (output.path && !output.path->done) return true;
  }
  return false;
}

}  // namespace tool
