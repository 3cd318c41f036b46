// Stream copy (-c copy): the output stream takes the input's codec
// parameters and the input's packets are written as they are, time stamps
// moved to the output's clock. Nothing is decoded, so the callbacks never
// see these streams.
#include <algorithm>

#include "tool/run_state.h"

namespace tool {

int AddCopyPath(Run& run, OutputFile& out, StreamPath& path) {
  const OutputArgs& args = *out.args;
  const InputFile& in = *run.inputs[path.inputIndex];
  if (!path.filters.empty()) {
    av_log(nullptr, AV_LOG_ERROR,
           "Filtergraph '%s' was specified for a stream of '%s' but codec copy was selected; "
           "filtering and stream copy cannot be used together\n",
           path.filters.c_str(), args.url.c_str());
    return AVERROR(EINVAL);
  }
  AVStream* ist = in.ctx->streams[path.streamIndex];
  path.copy = true;
  const std::string& bsf = ForKind(args, path.kind).bsf;
  if (int ret = OpenBitstreamFilters(path, bsf, ist->codecpar, ist->time_base); ret < 0) return ret;
  AVCodecParameters* par = path.stream->codecpar;
  // The input's tag stays only when the muxer maps it to the same codec or
  // has no tag of its own for the codec; otherwise the muxer picks one.
  const AVCodecTag* const* tags = out.ctx->oformat->codec_tag;
  unsigned int ownTag = 0;
  if (tags && av_codec_get_id(tags, par->codec_tag) != par->codec_id &&
      av_codec_get_tag2(tags, par->codec_id, &ownTag))
    par->codec_tag = 0;
  if (path.kind == AVMEDIA_TYPE_VIDEO) {
    path.stream->avg_frame_rate = ist->avg_frame_rate;
    path.stream->r_frame_rate = ist->r_frame_rate;
    // -aspect relabels the copied pictures' shape; otherwise the container's
    // aspect (when it has one) is the one that holds.
    if (args.aspect.num)
      par->sample_aspect_ratio = av_mul_q(args.aspect, {par->height, par->width});
    else if (ist->sample_aspect_ratio.num)
      par->sample_aspect_ratio = ist->sample_aspect_ratio;
    path.stream->sample_aspect_ratio = par->sample_aspect_ratio;
  }
  const int64_t inLimit = in.args->durationUs;
  const int64_t outLimit = args.durationUs == kNoTime || args.seekUs == kNoTime ? args.durationUs
                                                                                : args.seekUs + args.durationUs;
  path.copyLimitUs = inLimit == kNoTime ? outLimit : outLimit == kNoTime ? inLimit : std::min(inLimit, outLimit);
  return 0;
}

int CopyPacket(const Run& run, StreamPath& path, const AVPacket* packet) {
  if (path.done) return 0;
  if (!packet) return WritePacket(path, nullptr);
  const InputFile& in = *run.inputs[path.inputIndex];
  const AVRational tb = in.ctx->streams[path.streamIndex]->time_base;
  const int64_t pts = packet->pts, dts = packet->dts;  // already on the output's clock
  // Output starts at the first key packet. After an input -ss that is the
  // packet the seek landed on, at or before the seek point, as the ffmpeg
  // program keeps it: its time stamps are negative and the muxer shifts them.
  if (!path.copyStarted && !(packet->flags & AV_PKT_FLAG_KEY)) return 0;
  // An output -ss drops what comes before it; what is kept starts there.
  const int64_t start = OutputStart(path, tb);
  if (!path.copyStarted && start && pts != AV_NOPTS_VALUE && pts < start) return 0;
  // -t ends the stream at the first packet whose decode time reaches it.
  const int64_t at = dts != AV_NOPTS_VALUE ? dts : pts;
  if (path.copyLimitUs != kNoTime && at != AV_NOPTS_VALUE &&
      av_rescale_q(at, tb, AV_TIME_BASE_Q) >= path.copyLimitUs)
    return WritePacket(path, nullptr);
  AVPacket* copy = av_packet_clone(packet);
  if (!copy) return AVERROR(ENOMEM);
  copy->pts = pts == AV_NOPTS_VALUE ? pts : pts - start;
  copy->dts = dts == AV_NOPTS_VALUE ? dts : dts - start;
  copy->pos = -1;
  path.copyStarted = true;
  const int ret = WritePacket(path, copy);
  av_packet_free(&copy);
  return ret;
}

}  // namespace tool
