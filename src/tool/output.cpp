// Outputs: the streams each output takes, their paths, metadata, and the
// muxer from header to trailer.
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavformat/version.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "tool/run_state.h"

namespace tool {

namespace {

bool IsBuiltInMuxer(const AVOutputFormat* format) {
  void* opaque = nullptr;
  while (const AVOutputFormat* builtIn = av_muxer_iterate(&opaque))
    if (builtIn == format) return true;
  return false;
}

int Fail(int ret, const char* format, const char* a, const char* b = "") {
  av_log(nullptr, AV_LOG_ERROR, format, a, b);
  return ret;
}

// A frame without pictures or samples that describes what a path's chain
// will receive, so the chain and the encoder can be set up before decoding.
struct Shape {
  Shape() : frame(av_frame_alloc()) {}
  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;
  ~Shape() { av_frame_free(&frame); }
  AVFrame* frame;
};

std::unique_ptr<StreamPath> NewPath(OutputFile& out, AVMediaType kind) {
  auto path = std::make_unique<StreamPath>();
  path->kind = kind;
  path->output = out.args;
  path->mux = out.ctx;
  path->file = &out;
  path->stream = avformat_new_stream(out.ctx, nullptr);
  if (path->stream) path->stream->codecpar->codec_type = kind;
  return path->stream ? std::move(path) : nullptr;
}

// Chooses the encoder of a decoded path and the limits of the output's -t.
int PrepareEncodedPath(StreamPath& path) {
  const AVCodec* codec = ChooseEncoder(*path.output, path.kind, path.mux->oformat);
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;
  path.encoder = avcodec_alloc_context3(codec);
  if (!path.encoder) return AVERROR(ENOMEM);
  const int64_t limitUs = path.output->durationUs, startUs = path.output->seekUs;
  std::string trim;
  if (startUs != kNoTime) trim = "start=" + std::to_string(startUs) + "us";
  if (limitUs != kNoTime && path.kind != AVMEDIA_TYPE_SUBTITLE)
    trim += (trim.empty() ? "" : ":") + std::string("duration=") + std::to_string(limitUs) + "us";
  if (!trim.empty()) path.outputTrim = (path.kind == AVMEDIA_TYPE_AUDIO ? "atrim=" : "trim=") + trim;
  // Subtitles stop at the earlier of the input's and the output's end.
  if (limitUs != kNoTime) {
    const int64_t end = startUs != kNoTime ? startUs + limitUs : limitUs;
    if (path.limitUs == kNoTime || end < path.limitUs) path.limitUs = end;
  }
  return 0;
}

// An output stream fed by an input stream: copied, or decoded and encoded.
// Data and attachment streams are always copied.
int AddInputPath(Run& run, OutputFile& out, const StreamRef& ref) {
  InputFile& in = *run.inputs[ref.input];
  AVStream* ist = in.ctx->streams[ref.stream];
  const AVMediaType kind = ist->codecpar->codec_type;
  const KindArgs& kindArgs = ForKind(*out.args, kind);
  if (kindArgs.disabled) return 0;
  std::unique_ptr<StreamPath> path = NewPath(out, kind);
  if (!path) return AVERROR(ENOMEM);
  path->inputIndex = ref.input;
  path->streamIndex = ref.stream;
  path->filters = kindArgs.filters;
  av_dict_copy(&path->stream->metadata, ist->metadata, AV_DICT_DONT_OVERWRITE);
  path->stream->disposition = ist->disposition;
  if (kindArgs.codec == "copy") {
    int ret = AddCopyPath(run, out, *path);
    if (ret >= 0) out.paths.push_back(std::move(path));
    return ret;
  }
  if (int ret = OpenDecoder(in, ref.stream); ret < 0) return ret;
  path->source = SourceOf(in, ref.stream);
  path->inputTrim = InputTrim(*in.args);
  path->limitUs = in.args->durationUs;
  // Audio and video encoders open on their first frame; subtitle encoders
  // take the decoder's header now.
  int ret = PrepareEncodedPath(*path);
  if (ret >= 0 && kind == AVMEDIA_TYPE_SUBTITLE) ret = OpenEncoder(run, *path);
  if (ret >= 0) out.paths.push_back(std::move(path));
  return ret;
}

// An output stream fed by an output of a -filter_complex graph: the graph
// output ends in what the encoder accepts; the encoder opens once the graph
// is configured.
int AddGraphPath(OutputFile& out, ComplexOutput& output) {
  std::unique_ptr<StreamPath> path = NewPath(out, output.kind);
  if (!path) return AVERROR(ENOMEM);
  int ret = PrepareEncodedPath(*path);
  if (ret >= 0)
    ret = BindComplexOutput(output, *path, output.kind == AVMEDIA_TYPE_AUDIO ? AudioFormat(*path) : VideoFormat(*path));
  if (ret >= 0) out.paths.push_back(std::move(path));
  return ret;
}

int AddStreams(Run& run, OutputFile& out, bool first) {
  const OutputArgs& args = *out.args;
  std::vector<StreamRef> refs;
  if (args.maps.empty()) {
    // The first output takes every unlabelled graph output; kinds it takes
    // that way are not chosen from the inputs.
    std::vector<AVMediaType> taken;
    while (ComplexOutput* output = first ? FindComplexOutput(run, "") : nullptr) {
      taken.push_back(output->kind);
      if (int ret = AddGraphPath(out, *output); ret < 0) return ret;
    }
    refs = DefaultStreams(run, args, out.ctx->oformat, taken);
  }
  for (const std::string& map : args.maps) {
    if (map.size() > 2 && map.front() == '[' && map.back() == ']') {
      ComplexOutput* output = FindComplexOutput(run, map.substr(1, map.size() - 2));
      if (!output) return Fail(AVERROR(EINVAL), "Output with label '%s' does not exist in any filter graph\n", map.c_str());
      if (int ret = AddGraphPath(out, *output); ret < 0) return ret;
      continue;
    }
    if (int ret = MappedStreams(run, map, refs); ret < 0) return ret;
  }
  for (const StreamRef& ref : refs)
    if (int ret = AddInputPath(run, out, ref); ret < 0) return ret;
  return 0;
}

// The first input's global metadata (less what no longer holds for the
// output), then -metadata.
void SetMetadata(const Run& run, const OutputArgs& args, AVFormatContext* ctx) {
  if (!run.inputs.empty()) {
    av_dict_copy(&ctx->metadata, run.inputs.front()->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    if (args.durationUs != kNoTime) av_dict_set(&ctx->metadata, "duration", nullptr, 0);
    for (const char* key : {"creation_time", "company_name", "product_name", "product_version"})
      av_dict_set(&ctx->metadata, key, nullptr, 0);
  }
  av_dict_set(&ctx->metadata, "encoder", LIBAVFORMAT_IDENT, 0);
  for (const auto& [key, value] : args.metadata) av_dict_set(&ctx->metadata, key.c_str(), value.c_str(), 0);
}

}  // namespace

OutputFile::~OutputFile() {
  for (Waiting& w : waiting) av_packet_free(&w.packet);
  paths.clear();
  if (ctx && ctx->pb && !(ctx->oformat->flags & AVFMT_NOFILE)) closeIO(&ctx->pb);
  avformat_free_context(ctx);
}

int FinishEncodedPath(const Run& run, StreamPath& path, const AVFrame* shape) {
  if (path.kind != AVMEDIA_TYPE_SUBTITLE)
    if (int ret = BuildPathChain(path, shape); ret < 0) return ret;
  if (int ret = OpenEncoder(run, path); ret < 0) return ret;
  // The chain served to learn what the encoder gets; the first frame builds
  // it again, now fitted to the open encoder (frame size, picture shape).
  FreeChain(path.chain);
  return 0;
}

int FinishPathFromStream(const Run& run, StreamPath& path) {
  Shape shape;
  if (!shape.frame) return AVERROR(ENOMEM);
  int ret = DescribeStream(*run.inputs[path.inputIndex], path.streamIndex, shape.frame);
  if (ret >= 0) ret = FinishEncodedPath(run, path, shape.frame);
  if (ret >= 0) ret = StartOutputWhenReady(run, *path.file);
  return ret;
}

int OpenOutput(Run& run, OutputArgs& args, OutputFile& out) {
  out.args = &args;
  int ret = run.host.allocOutputContext(&out.ctx, nullptr, args.format.empty() ? nullptr : args.format.c_str(),
                                        args.url.c_str());
  if (ret < 0 || !out.ctx)
    return Fail(ret < 0 ? ret : AVERROR(EINVAL), "Could not choose an output format for '%s' (%s)\n",
                args.url.c_str(), args.format.empty() ? "guessed from the name" : args.format.c_str());
  // FFmpeg's own muxers get no stop interrupt: a stop must still let their
  // trailers be written (and the nested files of some be opened). A muxer the
  // host lent gets it, so one that waits for its host (the program's "live"
  // output waiting for room) can give up when the run is stopped.
  if (!IsBuiltInMuxer(out.ctx->oformat)) out.ctx->interrupt_callback = run.interruptCallback();
  if ((ret = AddStreams(run, out, run.outputs.front().get() == &out)) < 0) return ret;
  if (out.paths.empty()) return Fail(AVERROR(EINVAL), "Output '%s' does not contain any stream\n", args.url.c_str());
  return 0;
}

int StartOutputWhenReady(const Run& run, OutputFile& out) {
  if (out.headerWritten) return 0;
  for (const auto& path : out.paths)
    if (!path->copy && !avcodec_is_open(path->encoder)) return 0;
  OutputArgs& args = *out.args;
  SetMetadata(run, args, out.ctx);
  int ret = 0;
  // The file is created only now, when every stream is ready: a run that
  // fails while setting up leaves no output behind.
  if (!(out.ctx->oformat->flags & AVFMT_NOFILE)) {
    out.closeIO = run.host.closeIO;
    ret = run.host.openIO(&out.ctx->pb, args.url.c_str(), AVIO_FLAG_WRITE, nullptr, args.opts.formatOpts.ptr());
    if (ret < 0) return Fail(ret, "Failed to open output '%s': %s\n", args.url.c_str(), ErrorText(ret).c_str());
  }
  ret = avformat_write_header(out.ctx, args.opts.formatOpts.ptr());
  if (ret < 0) return Fail(ret, "Failed to write the header of '%s': %s\n", args.url.c_str(), ErrorText(ret).c_str());
  out.headerWritten = true;
  const AVDictionaryEntry* left = nullptr;
  while ((left = av_dict_get(args.opts.formatOpts.get(), "", left, AV_DICT_IGNORE_SUFFIX))) {
    if (av_dict_get(args.opts.codecOpts.get(), left->key, nullptr, 0)) continue;
    return Fail(AVERROR_OPTION_NOT_FOUND, "Option '%s' was not used by output '%s'\n", left->key, args.url.c_str());
  }
  return WriteWaitingPackets(out);
}

int FinishOutput(OutputFile& out) {
  if (!out.headerWritten) return 0;
  out.headerWritten = false;
  const int ret = av_write_trailer(out.ctx);
  if (ret < 0) return Fail(ret, "Failed to finish '%s': %s\n", out.args->url.c_str(), ErrorText(ret).c_str());
  if (!(out.ctx->oformat->flags & AVFMT_NOFILE)) return out.closeIO(&out.ctx->pb);
  return 0;
}

}  // namespace tool
