// Inputs: opening a file or stream with its options, seeking, and decoding.
#include <algorithm>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "tool/run_state.h"

namespace tool {

InputFile::~InputFile() {
  for (AVCodecContext*& decoder : decoders) avcodec_free_context(&decoder);
  close(&ctx);
}

int OpenInput(Run& run, InputArgs& args, InputFile& in) {
  in.args = &args;
  const AVInputFormat* format = nullptr;
  if (!args.format.empty() && !(format = run.host.findInputFormat(args.format.c_str()))) {
    av_log(nullptr, AV_LOG_ERROR, "Unknown input format '%s'\n", args.format.c_str());
    return AVERROR(EINVAL);
  }
  in.ctx = avformat_alloc_context();
  if (!in.ctx) return AVERROR(ENOMEM);
  // Lets a stop end a read that waits on the network.
  in.ctx->interrupt_callback = run.interruptCallback();
  in.io = std::make_unique<InputIo>(run, in.ctx);
  in.close = run.host.closeInput;
  int ret = run.host.openInput(&in.ctx, args.url.c_str(), format, args.opts.formatOpts.ptr());
  // Stopped while connecting or loading playlists: not a failure. What a
  // demuxer made of a load the stop cut (HLS goes on past it) is not used.
  if (run.stopRequested()) return AVERROR_EXIT;
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to open input '%s': %s\n", args.url.c_str(), ErrorText(ret).c_str());
    return ret;
  }
  // Options the demuxer and protocol left over were not meant for anyone,
  // unless a codec knows them (they are applied to the decoders).
  const AVDictionaryEntry* left = nullptr;
  while ((left = av_dict_get(args.opts.formatOpts.get(), "", left, AV_DICT_IGNORE_SUFFIX))) {
    if (av_dict_get(args.opts.codecOpts.get(), left->key, nullptr, 0)) continue;
    av_log(nullptr, AV_LOG_ERROR, "Option '%s' was not used by input '%s'\n", left->key, args.url.c_str());
    return AVERROR_OPTION_NOT_FOUND;
  }

  AVDictionary** streamOpts = nullptr;
  const unsigned streamCount = in.ctx->nb_streams;
  ret = setup_find_stream_info_opts(in.ctx, args.opts.codecOpts.get(), &streamOpts);
  if (ret >= 0) ret = avformat_find_stream_info(in.ctx, streamOpts);
  for (unsigned i = 0; streamOpts && i < streamCount; ++i) av_dict_free(&streamOpts[i]);
  av_freep(&streamOpts);
  if (run.stopRequested()) return AVERROR_EXIT;
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to read stream information of '%s': %s\n", args.url.c_str(),
           ErrorText(ret).c_str());
    return ret;
  }
  in.io->Opened();
  in.decoders.assign(in.ctx->nb_streams, nullptr);
  in.nextFrame.assign(in.ctx->nb_streams, 0);
  in.times.assign(in.ctx->nb_streams, StreamTimes{});

  // Output timestamps start at zero at the seek point (or the input's start).
  const int64_t start = in.ctx->start_time != AV_NOPTS_VALUE ? in.ctx->start_time : 0;
  const int64_t seek = args.seekUs != kNoTime ? args.seekUs : 0;
  if (args.seekUs != kNoTime) {
    int64_t target = start + seek;
    // Formats that seek by decode time land after the picture wanted when
    // pictures are reordered: aim a little earlier.
    if (!(in.ctx->iformat->flags & AVFMT_SEEK_TO_PTS))
      for (unsigned s = 0; s < in.ctx->nb_streams; ++s)
        if (in.ctx->streams[s]->codecpar->video_delay) {
          target -= 3 * AV_TIME_BASE / 23;
          break;
        }
    if (int r = avformat_seek_file(in.ctx, -1, INT64_MIN, target, target, 0); r < 0)
      av_log(nullptr, AV_LOG_WARNING, "Could not seek '%s' to %.3f s: %s\n", args.url.c_str(), seek / 1e6,
             ErrorText(r).c_str());
  }
  in.tsOffset = -start - seek;
  return 0;
}

bool StreamDisabled(const InputFile& in, int streamIndex) {
  const std::vector<AVMediaType>& kinds = in.args->disabled;
  return std::find(kinds.begin(), kinds.end(), in.ctx->streams[streamIndex]->codecpar->codec_type) != kinds.end();
}

void CorrectStartTime(InputFile& in) {
  const AVFormatContext* ctx = in.ctx;
  if (!(ctx->iformat->flags & AVFMT_TS_DISCONT) || ctx->start_time == AV_NOPTS_VALUE || in.tsOffset != -ctx->start_time)
    return;
  int64_t start = INT64_MAX;
  for (unsigned s = 0; s < ctx->nb_streams; ++s) {
    const AVStream* st = ctx->streams[s];
    if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE) continue;
    start = std::min(start, av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
  }
  if (start != INT64_MAX && start > ctx->start_time) in.tsOffset = -start;
}

int OpenDecoder(InputFile& in, int streamIndex) {
  if (in.decoders[streamIndex]) return 0;
  AVStream* st = in.ctx->streams[streamIndex];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    av_log(nullptr, AV_LOG_ERROR, "No decoder for stream #%d of '%s' (%s)\n", streamIndex, in.args->url.c_str(),
           avcodec_get_name(st->codecpar->codec_id));
    return AVERROR_DECODER_NOT_FOUND;
  }
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  if (!decoder) return AVERROR(ENOMEM);
  in.decoders[streamIndex] = decoder;
  int ret = avcodec_parameters_to_context(decoder, st->codecpar);
  if (ret < 0) return ret;
  decoder->pkt_timebase = st->time_base;
  Dict opts;
  ret = filter_codec_opts(in.args->opts.codecOpts.get(), codec->id, in.ctx, st, codec, opts.ptr());
  // Decoders use every core unless -threads says otherwise, as in the ffmpeg program.
  if (!av_dict_get(opts.get(), "threads", nullptr, 0)) av_dict_set(opts.ptr(), "threads", "auto", 0);
  if (ret >= 0) ret = avcodec_open2(decoder, codec, opts.ptr());
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to open the %s decoder for stream #%d of '%s': %s\n", codec->name,
           streamIndex, in.args->url.c_str(), ErrorText(ret).c_str());
    return ret;
  }
  if (const AVDictionaryEntry* left = av_dict_get(opts.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    av_log(nullptr, AV_LOG_ERROR, "Option '%s' was not used by the %s decoder\n", left->key, codec->name);
    return AVERROR_OPTION_NOT_FOUND;
  }
  return 0;
}

namespace {

// A failed decode is logged and counted; the run goes on (the error rate
// at the end decides whether the run failed).
void DecodeFailed(InputFile& in, int streamIndex, int error) {
  ++in.decodeErrors;
  av_log(nullptr, AV_LOG_ERROR, "Error while decoding stream #%d of '%s': %s\n", streamIndex, in.args->url.c_str(),
         ErrorText(error).c_str());
}

// Audio without a sample rate cannot be timed or resampled: the run fails.
int InvalidSampleRate(const InputFile& in, int streamIndex, int rate) {
  av_log(nullptr, AV_LOG_ERROR, "Sample rate %d invalid\n", rate);
  av_log(nullptr, AV_LOG_ERROR, "Error while processing the decoded data for stream #%d of '%s'\n", streamIndex,
         in.args->url.c_str());
  return AVERROR_INVALIDDATA;
}

}  // namespace

int DecodePacket(InputFile& in, int streamIndex, const AVPacket* packet,
                 const std::function<int(AVFrame*)>& onFrame) {
  AVCodecContext* decoder = in.decoders[streamIndex];
  AVStream* st = in.ctx->streams[streamIndex];
  int ret = avcodec_send_packet(decoder, packet);
  if (ret < 0 && ret != AVERROR_EOF) {
    DecodeFailed(in, streamIndex, ret);
    return 0;
  }
  AVFrame* frame = av_frame_alloc();
  if (!frame) return AVERROR(ENOMEM);
  while ((ret = avcodec_receive_frame(decoder, frame)) >= 0) {
    ++in.decodedFrames;
    if (decoder->codec_type == AVMEDIA_TYPE_AUDIO && frame->sample_rate <= 0) {
      const int rate = frame->sample_rate;
      av_frame_free(&frame);
      return InvalidSampleRate(in, streamIndex, rate);
    }
    if (decoder->codec_type == AVMEDIA_TYPE_VIDEO && in.args->frameRate.num)
      frame->pts = in.nextFrame[streamIndex]++;  // -r before -i: one picture per 1/rate
    else
      frame->pts = frame->best_effort_timestamp;
    // Audio is timed in samples.
    if (decoder->codec_type == AVMEDIA_TYPE_AUDIO && frame->pts != AV_NOPTS_VALUE)
      frame->pts = av_rescale_q(frame->pts, st->time_base, {1, frame->sample_rate});
    // Inputs without a channel layout (only a count) get the usual layout
    // for that count, so the filters know how to mix them.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int channels = frame->ch_layout.nb_channels;
      av_channel_layout_uninit(&frame->ch_layout);
      av_channel_layout_default(&frame->ch_layout, channels);
    }
    const int handled = onFrame(frame);
    av_frame_unref(frame);
    if (handled < 0) {
      av_frame_free(&frame);
      return handled;
    }
  }
  av_frame_free(&frame);
  if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
    DecodeFailed(in, streamIndex, ret);
    return 0;
  }
  // A decoder still without a rate after taking a packet was given none by
  // the stream's header (a threaded decoder has not output yet): as in the
  // ffmpeg program, the run cannot go on.
  if (decoder->codec_type == AVMEDIA_TYPE_AUDIO && decoder->sample_rate <= 0)
    return InvalidSampleRate(in, streamIndex, decoder->sample_rate);
  return 0;
}

int DecodeSubtitle(InputFile& in, int streamIndex, const AVPacket* packet,
                   const std::function<int(AVSubtitle*)>& onSubtitle) {
  AVSubtitle subtitle{};
  int got = 0;
  AVPacket* empty = nullptr;
  if (!packet && !(empty = av_packet_alloc())) return AVERROR(ENOMEM);
  int ret = avcodec_decode_subtitle2(in.decoders[streamIndex], &subtitle, &got,
                                     packet ? const_cast<AVPacket*>(packet) : empty);
  av_packet_free(&empty);
  if (ret < 0) {
    DecodeFailed(in, streamIndex, ret);
    return 0;
  }
  if (!got) return 0;
  ++in.decodedFrames;
  if (subtitle.pts == AV_NOPTS_VALUE && packet && packet->pts != AV_NOPTS_VALUE)
    subtitle.pts = av_rescale_q(packet->pts, in.ctx->streams[streamIndex]->time_base, AV_TIME_BASE_Q);
  ret = onSubtitle(&subtitle);
  avsubtitle_free(&subtitle);
  return ret;
}

AVRational FrameTimeBase(const InputFile& in, int streamIndex) {
  const AVStream* st = in.ctx->streams[streamIndex];
  if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return {1, st->codecpar->sample_rate};
  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && in.args->frameRate.num) return av_inv_q(in.args->frameRate);
  return st->time_base;
}

AVRational FrameRate(const InputFile& in, int streamIndex) {
  if (in.args->frameRate.num) return in.args->frameRate;
  return av_guess_frame_rate(in.ctx, in.ctx->streams[streamIndex], nullptr);
}

FrameSource SourceOf(const InputFile& in, int streamIndex) {
  const AVStream* st = in.ctx->streams[streamIndex];
  return {st->codecpar->codec_type, FrameTimeBase(in, streamIndex), FrameRate(in, streamIndex), st->sample_aspect_ratio};
}

std::string InputTrim(const InputArgs& args) {
  // Timestamps are already relative to the seek point: drop what decodes
  // before it, and stop once the input's -t has passed since the first frame.
  std::string trim;
  if (args.seekUs != kNoTime) trim = "start=0";
  if (args.durationUs != kNoTime)
    trim += (trim.empty() ? "" : ":") + std::string("duration=") + std::to_string(args.durationUs) + "us";
  return trim.empty() ? trim : "trim=" + trim;
}

int DescribeStream(const InputFile& in, int streamIndex, AVFrame* shape) {
  const AVCodecParameters* par = in.ctx->streams[streamIndex]->codecpar;
  const AVCodecContext* decoder = in.decoders[streamIndex];
  shape->format = par->format >= 0                         ? par->format
                  : par->codec_type == AVMEDIA_TYPE_VIDEO ? static_cast<int>(decoder->pix_fmt)
                                                          : static_cast<int>(decoder->sample_fmt);
  shape->width = par->width;
  shape->height = par->height;
  shape->sample_aspect_ratio = par->sample_aspect_ratio;
  shape->sample_rate = par->sample_rate;
  if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&shape->ch_layout, par->ch_layout.nb_channels);
    return 0;
  }
  return av_channel_layout_copy(&shape->ch_layout, &par->ch_layout);
}

}  // namespace tool
