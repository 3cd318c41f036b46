// Timestamp repairs, as the ffmpeg program makes them: packets read from an
// input are moved to the output's clock and, on inputs whose times may jump
// (MPEG-TS, HLS), carried across discontinuities; packets reaching a muxer
// get a decode time that never goes back.
#include <algorithm>
#include <cinttypes>

#include "tool/run_state.h"

namespace tool {

namespace {

// A jump larger than this on an input whose times may jump is a discontinuity.
constexpr int64_t kDtsDeltaThreshold = 10LL * AV_TIME_BASE;
// On other inputs a time this far from the expected one is dropped.
constexpr int64_t kDtsErrorThreshold = 3600LL * 30 * AV_TIME_BASE;

// a + b and a - b saturated short of AV_NOPTS_VALUE: damaged inputs carry
// any time at all.
int64_t Plus(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum) && sum != AV_NOPTS_VALUE) return sum;
  return b < 0 ? INT64_MIN + 1 : INT64_MAX;
}

int64_t Minus(int64_t a, int64_t b) {
  int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference) && difference != AV_NOPTS_VALUE) return difference;
  return a < b ? INT64_MIN + 1 : INT64_MAX;
}

int64_t ToMicroseconds(int64_t ts, AVRational timeBase) {
  if (ts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  return av_rescale_q_rnd(ts, timeBase, AV_TIME_BASE_Q,
                          static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

void Shift(AVPacket* packet, int64_t us, AVRational timeBase) {
  const int64_t delta = av_rescale_q(us, AV_TIME_BASE_Q, timeBase);
  if (packet->dts != AV_NOPTS_VALUE) packet->dts = Plus(packet->dts, delta);
  if (packet->pts != AV_NOPTS_VALUE) packet->pts = Plus(packet->pts, delta);
}

// How long a packet lasts, in microseconds; 0 when nothing tells.
int64_t PacketDuration(const AVStream* st, const AVPacket* packet) {
  if (packet->duration > 0) return av_rescale_q(packet->duration, st->time_base, AV_TIME_BASE_Q);
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->frame_size > 0 && par->sample_rate > 0)
    return int64_t{AV_TIME_BASE} * par->frame_size / par->sample_rate;
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (par->codec_type == AVMEDIA_TYPE_VIDEO && rate.num > 0 && rate.den > 0)
    return av_rescale_q(1, av_inv_q(rate), AV_TIME_BASE_Q);
  return 0;
}

// Moves the input's offset (and this packet) by -delta: what follows a jump
// continues where the stream was.
void Rebase(InputFile& in, AVPacket* packet, int64_t delta) {
  const AVStream* st = in.ctx->streams[packet->stream_index];
  in.tsOffset = Minus(in.tsOffset, delta);
  Shift(packet, Minus(0, delta), st->time_base);
  av_log(nullptr, AV_LOG_DEBUG, "Timestamp discontinuity in stream #%d of '%s': %" PRId64 " us, new offset %" PRId64 " us\n",
         packet->stream_index, in.args->url.c_str(), delta, in.tsOffset);
}

}  // namespace

void AdjustInputTimestamps(InputFile& in, AVPacket* packet) {
  const AVStream* st = in.ctx->streams[packet->stream_index];
  const AVRational tb = st->time_base;
  StreamTimes& times = in.times[packet->stream_index];
  Shift(packet, in.tsOffset, tb);

  const AVMediaType kind = st->codecpar->codec_type;
  const bool timed = kind == AVMEDIA_TYPE_AUDIO || kind == AVMEDIA_TYPE_VIDEO;
  const bool mayJump = in.ctx->iformat->flags & AVFMT_TS_DISCONT;
  if (timed && packet->dts != AV_NOPTS_VALUE) {
    const int64_t dts = ToMicroseconds(packet->dts, tb);
    if (times.nextDts == AV_NOPTS_VALUE) {
      // A stream's first packet far from where the other streams are.
      if (mayJump && in.lastTs != AV_NOPTS_VALUE) {
        const int64_t delta = Minus(dts, in.lastTs);
        if (delta < -kDtsDeltaThreshold || delta > kDtsDeltaThreshold) Rebase(in, packet, delta);
      }
    } else if (mayJump) {
      // A jump, or time going back (a repeated segment, a restarted encoder).
      const int64_t delta = Minus(dts, times.nextDts);
      if (delta < -kDtsDeltaThreshold || delta > kDtsDeltaThreshold || Plus(dts, AV_TIME_BASE / 10) < times.dts)
        Rebase(in, packet, delta);
    } else {
      const int64_t dtsOff = Minus(dts, times.nextDts);
      if (dtsOff < -kDtsErrorThreshold || dtsOff > kDtsErrorThreshold) {
        av_log(nullptr, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n", packet->dts,
               times.nextDts, packet->stream_index);
        packet->dts = AV_NOPTS_VALUE;
      }
      const int64_t pts = ToMicroseconds(packet->pts, tb);
      const int64_t ptsOff = pts == AV_NOPTS_VALUE ? 0 : Minus(pts, times.nextDts);
      if (ptsOff < -kDtsErrorThreshold || ptsOff > kDtsErrorThreshold) {
        av_log(nullptr, AV_LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", packet->pts,
               times.nextDts, packet->stream_index);
        packet->pts = AV_NOPTS_VALUE;
      }
    }
  }
  if (packet->dts != AV_NOPTS_VALUE) in.lastTs = ToMicroseconds(packet->dts, tb);
  // Where the next packet of this stream is expected.
  times.dts = packet->dts != AV_NOPTS_VALUE ? ToMicroseconds(packet->dts, tb) : times.nextDts;
  if (times.dts != AV_NOPTS_VALUE) times.nextDts = Plus(times.dts, PacketDuration(st, packet));
}

void FixMuxTimestamps(StreamPath& path, AVPacket* packet) {
  const int flags = path.mux->oformat->flags;
  if (flags & AVFMT_NOTIMESTAMPS) return;
  const int64_t last = path.lastMuxDts;
  if (packet->dts != AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE && packet->dts > packet->pts) {
    av_log(nullptr, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 " in output stream %d of '%s', replacing by guess\n",
           packet->dts, packet->pts, path.stream->index, path.mux->url);
    // The middle one of pts, dts and the next free time.
    const int64_t next = last == AV_NOPTS_VALUE || last == INT64_MAX ? last : last + 1;
    const int64_t low = std::min(packet->pts, packet->dts), high = std::max(packet->pts, packet->dts);
    packet->pts = packet->dts = std::max(low, std::min(high, next));
  }
  const bool timed = path.kind == AVMEDIA_TYPE_AUDIO || path.kind == AVMEDIA_TYPE_VIDEO ||
                     path.kind == AVMEDIA_TYPE_SUBTITLE;
  if (timed && packet->dts != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE && last != INT64_MAX) {
    const int64_t least = last + !(flags & AVFMT_TS_NONSTRICT);
    if (packet->dts < least) {
      const int level = Minus(least, packet->dts) > 2 || path.kind == AVMEDIA_TYPE_VIDEO ? AV_LOG_WARNING : AV_LOG_DEBUG;
      av_log(nullptr, level,
             "Non-monotonous DTS in output stream %d of '%s'; previous: %" PRId64 ", current: %" PRId64
             "; changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n",
             path.stream->index, path.mux->url, last, packet->dts, least);
      if (packet->pts >= packet->dts) packet->pts = std::max(packet->pts, least);
      packet->dts = least;
    }
  }
  path.lastMuxDts = packet->dts;
}

}  // namespace tool
