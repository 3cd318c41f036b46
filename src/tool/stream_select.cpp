// Which input streams an output takes: -map, or the ffmpeg program's
// default choice (the video stream with the largest picture, the audio
// stream with the most channels, the first subtitle stream the output can
// take), in that order.
#include <algorithm>
#include <cstdlib>

#include "tool/run_state.h"

namespace tool {

namespace {

constexpr int64_t kHadPacketsBonus = 100000000;
constexpr int64_t kDefaultBonus = 5000000;

// The best stream of a kind across the inputs: within a file, the largest
// score wins, packets seen while probing and the default flag counting
// most; between files the default flag no longer counts. Ties go to the
// earlier stream.
StreamRef BestOfKind(const Run& run, AVMediaType kind) {
  int64_t bestScore = 0;
  StreamRef best{-1, -1};
  for (size_t i = 0; i < run.inputs.size(); ++i) {
    const AVFormatContext* ctx = run.inputs[i]->ctx;
    int64_t fileScore = 0;
    int fileBest = -1;
    for (unsigned s = 0; s < ctx->nb_streams; ++s) {
      const AVStream* st = ctx->streams[s];
      const AVCodecParameters* par = st->codecpar;
      if (par->codec_type != kind || StreamDisabled(*run.inputs[i], static_cast<int>(s))) continue;
      int64_t score = kind == AVMEDIA_TYPE_VIDEO ? int64_t{par->width} * par->height : par->ch_layout.nb_channels;
      score += kHadPacketsBonus * !!(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
               kDefaultBonus * !!(st->disposition & AV_DISPOSITION_DEFAULT);
      // Cover art counts least.
      if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) score = 1;
      if (score > fileScore) {
        fileScore = score;
        fileBest = static_cast<int>(s);
      }
    }
    if (fileBest < 0) continue;
    if (ctx->streams[fileBest]->disposition & AV_DISPOSITION_DEFAULT &&
        !(ctx->streams[fileBest]->disposition & AV_DISPOSITION_ATTACHED_PIC))
      fileScore -= kDefaultBonus;
    if (fileScore > bestScore) {
      bestScore = fileScore;
      best = {static_cast<int>(i), fileBest};
    }
  }
  return best;
}

int SubtitleProps(AVCodecID id) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  return d ? d->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB) : -1;
}

// The first subtitle stream whose kind (text or bitmap) the output's
// subtitle encoder takes; any, when -c:s names one.
StreamRef FirstSubtitle(const Run& run, const OutputArgs& args, const AVOutputFormat* format) {
  const AVCodec* encoder = avcodec_find_encoder(format->subtitle_codec);
  if (!encoder && args.subtitle.codec.empty()) return {-1, -1};
  const int outProps = encoder ? SubtitleProps(encoder->id) : -1;
  for (size_t i = 0; i < run.inputs.size(); ++i) {
    const AVFormatContext* ctx = run.inputs[i]->ctx;
    for (unsigned s = 0; s < ctx->nb_streams; ++s) {
      const AVCodecParameters* par = ctx->streams[s]->codecpar;
      if (par->codec_type != AVMEDIA_TYPE_SUBTITLE || StreamDisabled(*run.inputs[i], static_cast<int>(s))) continue;
      const int inProps = SubtitleProps(par->codec_id);
      // Streams with neither property (teletext) go to any subtitle encoder.
      if (!args.subtitle.codec.empty() || (inProps > 0 && outProps > 0 && (inProps & outProps)) ||
          (inProps == 0 && outProps >= 0) || (outProps == 0 && inProps >= 0))
        return {static_cast<int>(i), static_cast<int>(s)};
    }
  }
  return {-1, -1};
}

bool Wanted(const OutputArgs& args, const std::vector<AVMediaType>& taken, AVMediaType kind) {
  return !ForKind(args, kind).disabled && std::find(taken.begin(), taken.end(), kind) == taken.end();
}

}  // namespace

std::vector<StreamRef> DefaultStreams(const Run& run, const OutputArgs& args, const AVOutputFormat* format,
                                      const std::vector<AVMediaType>& taken) {
  std::vector<StreamRef> refs;
  for (const AVMediaType kind : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
    if (!Wanted(args, taken, kind) ||
        av_guess_codec(format, nullptr, args.url.c_str(), nullptr, kind) == AV_CODEC_ID_NONE)
      continue;
    if (const StreamRef best = BestOfKind(run, kind); best.input >= 0) refs.push_back(best);
  }
  if (Wanted(args, taken, AVMEDIA_TYPE_SUBTITLE))
    if (const StreamRef first = FirstSubtitle(run, args, format); first.input >= 0) refs.push_back(first);
  return refs;
}

int MappedStreams(const Run& run, const std::string& map, std::vector<StreamRef>& refs) {
  char* end = nullptr;
  const long file = std::strtol(map.c_str(), &end, 10);
  if (end == map.c_str() || file < 0 || file >= static_cast<long>(run.inputs.size()) ||
      (*end != '\0' && *end != ':')) {
    av_log(nullptr, AV_LOG_ERROR, "Invalid stream map '%s'\n", map.c_str());
    return AVERROR(EINVAL);
  }
  const char* specifier = *end == ':' ? end + 1 : "";
  AVFormatContext* ctx = run.inputs[file]->ctx;
  bool matched = false;
  for (unsigned s = 0; s < ctx->nb_streams; ++s) {
    const int match = *specifier ? avformat_match_stream_specifier(ctx, ctx->streams[s], specifier) : 1;
    if (match < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Invalid stream specifier in map '%s'\n", map.c_str());
      return match;
    }
    if (match == 0) continue;
    if (StreamDisabled(*run.inputs[file], static_cast<int>(s))) {
      av_log(nullptr, AV_LOG_ERROR, "Stream #%ld:%u is disabled and cannot be mapped ('%s')\n", file, s, map.c_str());
      return AVERROR(EINVAL);
    }
    matched = true;
    refs.push_back({static_cast<int>(file), static_cast<int>(s)});
  }
  if (!matched) {
    av_log(nullptr, AV_LOG_ERROR, "Stream map '%s' matches no streams\n", map.c_str());
    return AVERROR(EINVAL);
  }
  return 0;
}

}  // namespace tool
