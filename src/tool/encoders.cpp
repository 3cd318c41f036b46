// Encoders: which one an output stream gets, and its settings taken from
// what the path's filter chain delivers (or, for subtitles, the decoder).
#include <cstring>

#include "tool/run_state.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavfilter/buffersink.h>
}

namespace tool {

namespace {

const char* KindName(AVMediaType kind) {
  const char* name = av_get_media_type_string(kind);
  return name ? name : "unknown";
}

// The output's -r, else what the chain reports, else the input's rate,
// else 25 (0 for a graph output); encoders with a fixed list get the
// nearest rate they know.
AVRational VideoRate(const StreamPath& path, const AVCodec* codec) {
  AVRational rate = path.output->frameRate;
  if (!rate.num) rate = av_buffersink_get_frame_rate(path.chain.sink);
  if (!rate.num || !rate.den) rate = path.source.frameRate;
  // A graph output of unknown rate keeps the graph's own times.
  if (!rate.num || !rate.den) return path.inputIndex < 0 ? AVRational{0, 1} : AVRational{25, 1};
  if (codec->supported_framerates) rate = codec->supported_framerates[av_find_nearest_q_idx(rate, codec->supported_framerates)];
  // MPEG-4 part 2 time bases must fit in 16 bits.
  if (codec->id == AV_CODEC_ID_MPEG4) av_reduce(&rate.num, &rate.den, rate.num, rate.den, 65535);
  return rate;
}

int ConfigureFromChain(StreamPath& path, AVCodecContext* enc) {
  const AVFilterContext* sink = path.chain.sink;
  if (path.kind == AVMEDIA_TYPE_AUDIO) {
    enc->sample_fmt = static_cast<AVSampleFormat>(av_buffersink_get_format(sink));
    enc->sample_rate = av_buffersink_get_sample_rate(sink);
    enc->time_base = {1, enc->sample_rate};
    return av_buffersink_get_ch_layout(sink, &enc->ch_layout);
  }
  const AVRational rate = VideoRate(path, enc->codec);
  enc->framerate = rate;
  enc->time_base = rate.num ? av_inv_q(rate) : av_buffersink_get_time_base(sink);
  enc->width = av_buffersink_get_w(sink);
  enc->height = av_buffersink_get_h(sink);
  enc->pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(sink));
  const AVRational aspect = path.output->aspect;
  enc->sample_aspect_ratio = aspect.num ? av_mul_q(aspect, {enc->height, enc->width})
                                        : av_buffersink_get_sample_aspect_ratio(sink);
  path.stream->sample_aspect_ratio = enc->sample_aspect_ratio;
  path.stream->avg_frame_rate = rate;
  // Containers that keep each picture's time (and AVI, which marks skipped
  // pictures itself) get pictures only dropped, never repeated.
  const int flags = path.mux->oformat->flags;
  using Sync = StreamPath::Sync;
  path.sync = std::strcmp(path.mux->oformat->name, "avi") == 0 ? Sync::kVariable
              : !(flags & AVFMT_VARIABLE_FPS)                   ? Sync::kConstant
              : flags & AVFMT_NOTIMESTAMPS                      ? Sync::kPassthrough
                                                                : Sync::kVariable;
  return 0;
}

// Subtitle encoders take the decoder's header (ass needs its styles) and size.
int ConfigureFromDecoder(const Run& run, const StreamPath& path, AVCodecContext* enc) {
  const InputFile& in = *run.inputs[path.inputIndex];
  const AVCodecContext* dec = in.decoders[path.streamIndex];
  enc->time_base = AV_TIME_BASE_Q;
  enc->width = dec->width;
  enc->height = dec->height;
  if (dec->subtitle_header) {
    enc->subtitle_header = static_cast<uint8_t*>(av_mallocz(dec->subtitle_header_size + 1));
    if (!enc->subtitle_header) return AVERROR(ENOMEM);
    std::memcpy(enc->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
    enc->subtitle_header_size = dec->subtitle_header_size;
  }
  return 0;
}

}  // namespace

const AVCodec* ChooseEncoder(const OutputArgs& args, AVMediaType kind, const AVOutputFormat* format) {
  const std::string& name = ForKind(args, kind).codec;
  if (!name.empty()) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec || codec->type != kind) {
      av_log(nullptr, AV_LOG_ERROR, "Unknown %s encoder '%s'\n", KindName(kind), name.c_str());
      return nullptr;
    }
    return codec;
  }
  const AVCodecID id = kind == AVMEDIA_TYPE_SUBTITLE
                           ? format->subtitle_codec
                           : av_guess_codec(format, nullptr, args.url.c_str(), nullptr, kind);
  const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
  if (!codec)
    av_log(nullptr, AV_LOG_ERROR, "Output format %s has no %s encoder for '%s'\n", format->name, KindName(kind),
           args.url.c_str());
  return codec;
}

int OpenEncoder(const Run& run, StreamPath& path) {
  AVCodecContext* enc = path.encoder;
  const AVCodec* codec = enc->codec;
  int ret = path.kind == AVMEDIA_TYPE_SUBTITLE ? ConfigureFromDecoder(run, path, enc) : ConfigureFromChain(path, enc);
  if (ret < 0) return ret;
  if (path.mux->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const double quality = ForKind(*path.output, path.kind).quality; quality >= 0) {
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = static_cast<int>(FF_QP2LAMBDA * quality);
  }
  Dict opts;
  ret = filter_codec_opts(path.output->opts.codecOpts.get(), codec->id, path.mux, path.stream, codec, opts.ptr());
  // Encoders use every core unless -threads says otherwise, as in the ffmpeg program.
  if (ret >= 0 && !av_dict_get(opts.get(), "threads", nullptr, 0)) av_dict_set(opts.ptr(), "threads", "auto", 0);
  if (ret >= 0) ret = avcodec_open2(enc, codec, opts.ptr());
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to open the %s encoder: %s\n", codec->name, ErrorText(ret).c_str());
    return ret;
  }
  if (const AVDictionaryEntry* left = av_dict_get(opts.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    av_log(nullptr, AV_LOG_ERROR, "Option '%s' was not used by the %s encoder\n", left->key, codec->name);
    return AVERROR_OPTION_NOT_FOUND;
  }
  av_dict_set(&path.stream->metadata, "encoder", (LIBAVCODEC_IDENT " " + std::string(codec->name)).c_str(), 0);
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (!par) return AVERROR(ENOMEM);
  ret = avcodec_parameters_from_context(par, enc);
  const KindArgs& kind = ForKind(*path.output, path.kind);
  if (ret >= 0) ret = OpenBitstreamFilters(path, kind.bsf, par, enc->time_base);
  avcodec_parameters_free(&par);
  return ret;
}

}  // namespace tool
