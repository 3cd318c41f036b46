// Outputs: stream selection, encoders, the muxer, and writing audio out.
#include <algorithm>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "tool/run_state.h"

namespace tool {

namespace {

struct StreamRef {
  int input;
  int stream;
};

int Fail(int ret, const char* format, const char* a, const char* b = "") {
  av_log(nullptr, AV_LOG_ERROR, format, a, b);
  return ret;
}

// The audio streams an output takes. Video is not selected yet: video
// streams matched by a map are skipped (converting video is the next step).
int SelectStreams(Run& run, const OutputArgs& args, std::vector<StreamRef>& refs) {
  if (args.audioDisabled) return 0;
  if (args.maps.empty()) {
    // Default selection, as the ffmpeg program makes it: across all inputs,
    // the audio stream with the most channels, favouring streams that had
    // packets while probed and then default ones; ties go to the earlier.
    int64_t bestScore = -1;
    StreamRef best{-1, -1};
    for (size_t i = 0; i < run.inputs.size(); ++i) {
      const AVFormatContext* ctx = run.inputs[i]->ctx;
      for (unsigned s = 0; s < ctx->nb_streams; ++s) {
        const AVStream* st = ctx->streams[s];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const int64_t score = st->codecpar->ch_layout.nb_channels +
                              100000000LL * !!(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                              5000000LL * !!(st->disposition & AV_DISPOSITION_DEFAULT);
        if (score > bestScore) {
          bestScore = score;
          best = {static_cast<int>(i), static_cast<int>(s)};
        }
      }
    }
    if (best.input >= 0) refs.push_back(best);
    return 0;
  }
  for (const std::string& map : args.maps) {
    char* end = nullptr;
    const long file = std::strtol(map.c_str(), &end, 10);
    if (end == map.c_str() || file < 0 || file >= static_cast<long>(run.inputs.size()) ||
        (*end != '\0' && *end != ':'))
      return Fail(AVERROR(EINVAL), "Invalid stream map '%s'\n", map.c_str());
    const char* specifier = *end == ':' ? end + 1 : "";
    AVFormatContext* ctx = run.inputs[file]->ctx;
    bool matched = false;
    for (unsigned s = 0; s < ctx->nb_streams; ++s) {
      const int match = *specifier ? avformat_match_stream_specifier(ctx, ctx->streams[s], specifier) : 1;
      if (match < 0) return Fail(match, "Invalid stream specifier in map '%s'\n", map.c_str());
      if (match == 0) continue;
      matched = true;
      if (ctx->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) refs.push_back({static_cast<int>(file), static_cast<int>(s)});
    }
    if (!matched) return Fail(AVERROR(EINVAL), "Stream map '%s' matches no streams\n", map.c_str());
  }
  return 0;
}

const AVCodec* ChooseEncoder(const OutputArgs& args, const AVOutputFormat* format) {
  if (!args.audioCodec.empty()) {
    const AVCodec* codec = avcodec_find_encoder_by_name(args.audioCodec.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO) {
      av_log(nullptr, AV_LOG_ERROR, "Unknown audio encoder '%s'\n", args.audioCodec.c_str());
      return nullptr;
    }
    return codec;
  }
  const AVCodecID id = av_guess_codec(format, nullptr, args.url.c_str(), nullptr, AVMEDIA_TYPE_AUDIO);
  const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
  if (!codec)
    av_log(nullptr, AV_LOG_ERROR, "Output format %s has no audio encoder for '%s'\n", format->name,
           args.url.c_str());
  return codec;
}

// The encoder's settings: the output's -ar/-ac/-sample_fmt, else the input's,
// moved to what the encoder supports.
int ConfigureEncoder(const OutputArgs& args, const AVCodecParameters* in, const AVCodec* codec,
                     AVCodecContext* enc) {
  int rate = args.sampleRate ? args.sampleRate : in->sample_rate;
  if (const int* rates = codec->supported_samplerates) {
    int best = rates[0];
    for (; *rates; ++rates)
      if (std::abs(*rates - rate) < std::abs(best - rate)) best = *rates;
    rate = best;
  }
  enc->sample_rate = rate;
  enc->time_base = {1, rate};

  AVChannelLayout layout{};
  if (args.channels)
    av_channel_layout_default(&layout, args.channels);
  else if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&layout, in->ch_layout.nb_channels);
  else
    av_channel_layout_copy(&layout, &in->ch_layout);
  if (const AVChannelLayout* layouts = codec->ch_layouts) {
    const AVChannelLayout* pick = &layouts[0];
    for (; layouts->nb_channels; ++layouts) {
      if (av_channel_layout_compare(layouts, &layout) == 0) {
        pick = layouts;
        break;
      }
      if (layouts->nb_channels == layout.nb_channels && pick->nb_channels != layout.nb_channels) pick = layouts;
    }
    av_channel_layout_uninit(&layout);
    av_channel_layout_copy(&layout, pick);
  }
  int ret = av_channel_layout_copy(&enc->ch_layout, &layout);
  av_channel_layout_uninit(&layout);
  if (ret < 0) return ret;

  const auto wanted = args.sampleFormat != AV_SAMPLE_FMT_NONE ? args.sampleFormat
                                                               : static_cast<AVSampleFormat>(in->format);
  enc->sample_fmt = wanted;
  if (const AVSampleFormat* formats = codec->sample_fmts) {
    bool supported = false;
    for (const AVSampleFormat* f = formats; *f != AV_SAMPLE_FMT_NONE; ++f) supported |= *f == wanted;
    if (!supported) {
      if (args.sampleFormat != AV_SAMPLE_FMT_NONE)
        return Fail(AVERROR(EINVAL), "The %s encoder does not support sample format %s\n", codec->name,
                    av_get_sample_fmt_name(wanted));
      enc->sample_fmt = formats[0];
    }
  }
  if (enc->sample_fmt == AV_SAMPLE_FMT_NONE) enc->sample_fmt = AV_SAMPLE_FMT_S16;
  return 0;
}

// -c:a copy: the output stream takes the input's codec parameters, and the
// input's packets are written as they are. Nothing is decoded, so the audio
// callback never sees these streams.
int AddCopyPath(Run& run, OutputFile& out, const StreamRef& ref) {
  const OutputArgs& args = *out.args;
  const InputFile& in = *run.inputs[ref.input];
  if (!args.audioFilters.empty())
    return Fail(AVERROR(EINVAL),
                "Filtergraph '%s' was specified for an audio stream of '%s' but codec copy was selected; "
                "filtering and stream copy cannot be used together\n",
                args.audioFilters.c_str(), args.url.c_str());
  const AVStream* ist = in.ctx->streams[ref.stream];
  auto path = std::make_unique<AudioPath>();
  path->copy = true;
  path->inputIndex = ref.input;
  path->streamIndex = ref.stream;
  path->mux = out.ctx;
  path->stream = avformat_new_stream(out.ctx, nullptr);
  if (!path->stream) return AVERROR(ENOMEM);
  AVCodecParameters* par = path->stream->codecpar;
  if (int ret = avcodec_parameters_copy(par, ist->codecpar); ret < 0) return ret;
  // The input's tag stays only when the muxer maps it to the same codec or
  // has no tag of its own for the codec; otherwise the muxer picks one.
  const AVCodecTag* const* tags = out.ctx->oformat->codec_tag;
  unsigned int ownTag = 0;
  if (tags && av_codec_get_id(tags, par->codec_tag) != par->codec_id &&
      av_codec_get_tag2(tags, par->codec_id, &ownTag))
    par->codec_tag = 0;
  // The muxer may change this when it writes the header; packets are
  // rescaled to whatever it settles on.
  path->stream->time_base = ist->time_base;
  const int64_t inLimit = in.args->durationUs, outLimit = args.durationUs;
  path->copyLimitUs = inLimit == kNoTime ? outLimit : outLimit == kNoTime ? inLimit : std::min(inLimit, outLimit);
  out.paths.push_back(std::move(path));
  return 0;
}

int AddAudioPath(Run& run, OutputFile& out, const StreamRef& ref) {
  OutputArgs& args = *out.args;
  InputFile& in = *run.inputs[ref.input];
  if (args.audioCodec == "copy") return AddCopyPath(run, out, ref);
  const AVCodec* codec = ChooseEncoder(args, out.ctx->oformat);
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;

  auto path = std::make_unique<AudioPath>();
  path->inputIndex = ref.input;
  path->streamIndex = ref.stream;
  path->filters = args.audioFilters;
  path->mux = out.ctx;
  const InputArgs& inArgs = *in.args;
  if (inArgs.seekUs != kNoTime || inArgs.durationUs != kNoTime) {
    // Timestamps are already relative to the seek point: drop what decodes
    // before it, and stop after the input's -t.
    path->inputTrim = "atrim";
    char sep = '=';
    if (inArgs.seekUs != kNoTime) {
      path->inputTrim += "=start=0";
      sep = ':';
    }
    if (inArgs.durationUs != kNoTime)
      path->inputTrim += sep + std::string("end=") + std::to_string(inArgs.durationUs) + "us";
  }

  path->stream = avformat_new_stream(out.ctx, nullptr);
  if (!path->stream) return AVERROR(ENOMEM);
  path->stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  path->encoder = avcodec_alloc_context3(codec);
  if (!path->encoder) return AVERROR(ENOMEM);
  AVCodecContext* enc = path->encoder;
  const AVCodecParameters* par = in.ctx->streams[ref.stream]->codecpar;
  int ret = ConfigureEncoder(args, par, codec, enc);
  if (ret < 0) return ret;
  if (out.ctx->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  Dict opts;
  ret = filter_codec_opts(args.opts.codecOpts.get(), codec->id, out.ctx, path->stream, codec, opts.ptr());
  if (ret >= 0) ret = avcodec_open2(enc, codec, opts.ptr());
  if (ret < 0)
    return Fail(ret, "Failed to open the %s encoder: %s\n", codec->name, ErrorText(ret).c_str());
  if (const AVDictionaryEntry* left = av_dict_get(opts.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX))
    return Fail(AVERROR_OPTION_NOT_FOUND, "Option '%s' was not used by the %s encoder\n", left->key, codec->name);
  if ((ret = avcodec_parameters_from_context(path->stream->codecpar, enc)) < 0) return ret;
  path->stream->time_base = enc->time_base;

  if (args.durationUs != kNoTime) path->limitSamples = av_rescale(args.durationUs, enc->sample_rate, AV_TIME_BASE);
  if ((ret = OpenDecoder(in, ref.stream)) < 0) return ret;
  out.paths.push_back(std::move(path));
  return 0;
}

}  // namespace

OutputFile::~OutputFile() {
  paths.clear();
  if (ctx && !(ctx->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx->pb);
  avformat_free_context(ctx);
}

int OpenOutput(Run& run, OutputArgs& args, OutputFile& out) {
  out.args = &args;
  int ret = avformat_alloc_output_context2(&out.ctx, nullptr, args.format.empty() ? nullptr : args.format.c_str(),
                                           args.url.c_str());
  if (ret < 0 || !out.ctx)
    return Fail(ret < 0 ? ret : AVERROR(EINVAL), "Could not choose an output format for '%s' (%s)\n",
                args.url.c_str(), args.format.empty() ? "guessed from the name" : args.format.c_str());
  // No stop interrupt on outputs: a stop must still let the trailer be written.

  std::vector<StreamRef> refs;
  if ((ret = SelectStreams(run, args, refs)) < 0) return ret;
  if (refs.empty()) return Fail(AVERROR(EINVAL), "Output '%s' does not contain any stream\n", args.url.c_str());
  for (const StreamRef& ref : refs)
    if ((ret = AddAudioPath(run, out, ref)) < 0) return ret;

  for (const auto& [key, value] : args.metadata) av_dict_set(&out.ctx->metadata, key.c_str(), value.c_str(), 0);

  // The file is created only now, when every stream is ready: a run that
  // fails while setting up leaves no output behind.
  if (!(out.ctx->oformat->flags & AVFMT_NOFILE)) {
    ret = avio_open2(&out.ctx->pb, args.url.c_str(), AVIO_FLAG_WRITE, nullptr,
                     args.opts.formatOpts.ptr());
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
  return 0;
}

int WriteAudio(Run& run, AudioPath& path, AVFrame* frame) {
  if (path.done) return 0;
  if (frame) {
    // The output's -t counts samples handed to the encoder.
    if (path.limitSamples >= 0) {
      const int64_t room = path.limitSamples - path.nextPts;
      if (room <= 0) return WriteAudio(run, path, nullptr);
      if (frame->nb_samples > room) frame->nb_samples = static_cast<int>(room);
    }
    // Timestamps count samples: output audio is continuous from zero.
    frame->pts = path.nextPts;
    path.nextPts += frame->nb_samples;
    run.Audio(frame);
  }
  int ret = avcodec_send_frame(path.encoder, frame);
  if (ret < 0 && ret != AVERROR_EOF)
    return Fail(ret, "Failed to encode audio for '%s': %s\n", path.mux->url, ErrorText(ret).c_str());
  AVPacket* packet = av_packet_alloc();
  if (!packet) return AVERROR(ENOMEM);
  while ((ret = avcodec_receive_packet(path.encoder, packet)) >= 0) {
    packet->stream_index = path.stream->index;
    av_packet_rescale_ts(packet, path.encoder->time_base, path.stream->time_base);
    ret = av_interleaved_write_frame(path.mux, packet);
    if (ret < 0) {
      av_packet_free(&packet);
      return Fail(ret, "Failed to write to '%s': %s\n", path.mux->url, ErrorText(ret).c_str());
    }
  }
  av_packet_free(&packet);
  if (ret == AVERROR_EOF) {
    path.done = true;
    return 0;
  }
  if (ret == AVERROR(EAGAIN)) return 0;
  return Fail(ret, "Failed to encode audio for '%s': %s\n", path.mux->url, ErrorText(ret).c_str());
}

int CopyPacket(Run& run, AudioPath& path, const AVPacket* packet) {
  if (path.done) return 0;
  const InputFile& in = *run.inputs[path.inputIndex];
  const AVRational tb = in.ctx->streams[path.streamIndex]->time_base;
  const int64_t offset = av_rescale_q(in.tsOffset, AV_TIME_BASE_Q, tb);
  const int64_t pts = packet->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : packet->pts + offset;
  const int64_t dts = packet->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : packet->dts + offset;
  // Output starts at the first key packet. After an input -ss that is the
  // packet the seek landed on, at or before the seek point, as the ffmpeg
  // program keeps it: its time stamps are negative and the muxer shifts them.
  if (!path.copyStarted && !(packet->flags & AV_PKT_FLAG_KEY)) return 0;
  // -t ends the stream at the first packet whose decode time reaches it.
  const int64_t at = dts != AV_NOPTS_VALUE ? dts : pts;
  if (path.copyLimitUs != kNoTime && at != AV_NOPTS_VALUE &&
      av_rescale_q(at, tb, AV_TIME_BASE_Q) >= path.copyLimitUs) {
    path.done = true;
    return 0;
  }
  AVPacket* copy = av_packet_clone(packet);
  if (!copy) return AVERROR(ENOMEM);
  copy->pts = pts;
  copy->dts = dts;
  copy->pos = -1;
  copy->stream_index = path.stream->index;
  if (at != AV_NOPTS_VALUE)
    path.copiedSeconds = std::max(path.copiedSeconds, (at + std::max<int64_t>(copy->duration, 0)) * av_q2d(tb));
  av_packet_rescale_ts(copy, tb, path.stream->time_base);
  path.copyStarted = true;
  const int ret = av_interleaved_write_frame(path.mux, copy);
  av_packet_free(&copy);
  if (ret < 0) return Fail(ret, "Failed to write to '%s': %s\n", path.mux->url, ErrorText(ret).c_str());
  return 0;
}

int FinishOutput(OutputFile& out) {
  if (!out.headerWritten) return 0;
  out.headerWritten = false;
  const int ret = av_write_trailer(out.ctx);
  if (ret < 0) return Fail(ret, "Failed to finish '%s': %s\n", out.args->url.c_str(), ErrorText(ret).c_str());
  if (!(out.ctx->oformat->flags & AVFMT_NOFILE)) return avio_closep(&out.ctx->pb);
  return 0;
}

}  // namespace tool
