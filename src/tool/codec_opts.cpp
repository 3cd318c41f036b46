// The option helpers: generic "-name value" options sorted into codec and
// format dictionaries, and the codec options that apply to one stream.
#include <cstring>
#include <string>

#pragma GCC visibility push(default)
#include "avlib/tool_interface.h"
#pragma GCC visibility pop

extern "C" {
#include <libavutil/opt.h>
}

#include "tool/job.h"

namespace tool {

int SetGenericOption(OptionSets& sets, const char* name, const char* value) {
  // A stream specifier ("b:a", "threads:0") is kept in the key and matched
  // per stream later by filter_codec_opts.
  const char* colon = std::strchr(name, ':');
  const std::string bare = colon ? std::string(name, colon) : std::string(name);
  const AVClass* codecClass = avcodec_get_class();
  const AVClass* formatClass = avformat_get_class();
  constexpr int kSearch = AV_OPT_SEARCH_FAKE_OBJ | AV_OPT_SEARCH_CHILDREN;
  bool found = false;
  if (av_opt_find(&codecClass, bare.c_str(), nullptr, 0, kSearch)) {
    if (int ret = av_dict_set(sets.codecOpts.ptr(), name, value, 0); ret < 0) return ret;
    found = true;
  }
  if (!colon && av_opt_find(&formatClass, name, nullptr, 0, kSearch)) {
    if (int ret = av_dict_set(sets.formatOpts.ptr(), name, value, 0); ret < 0) return ret;
    found = true;
  }
  return found ? 0 : AVERROR_OPTION_NOT_FOUND;
}

}  // namespace tool

extern "C" {

// optctx is a tool::OptionSets of the file being described: the option goes
// into its codec dictionary when AVCodecContext or a codec knows it, into
// its format dictionary when AVFormatContext, a format or a protocol knows
// it (both when both do). Returns AVERROR_OPTION_NOT_FOUND when nobody does.
int opt_default(void* optctx, const char* opt, const char* arg) {
  if (!optctx || !opt || !arg) return AVERROR(EINVAL);
  return tool::SetGenericOption(*static_cast<tool::OptionSets*>(optctx), opt, arg);
}

int filter_codec_opts(const AVDictionary* opts, enum AVCodecID codecId, AVFormatContext* s, AVStream* st,
                      const AVCodec* codec, AVDictionary** dst) {
  if (!s || !st || !dst) return AVERROR(EINVAL);
  const bool encoding = s->oformat != nullptr;
  int flags = encoding ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  if (!codec) codec = encoding ? avcodec_find_encoder(codecId) : avcodec_find_decoder(codecId);
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: flags |= AV_OPT_FLAG_VIDEO_PARAM; break;
    case AVMEDIA_TYPE_AUDIO: flags |= AV_OPT_FLAG_AUDIO_PARAM; break;
    case AVMEDIA_TYPE_SUBTITLE: flags |= AV_OPT_FLAG_SUBTITLE_PARAM; break;
    default: break;
  }
  const AVClass* codecClass = avcodec_get_class();
  const AVDictionaryEntry* t = nullptr;
  while ((t = av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
    const char* colon = std::strchr(t->key, ':');
    if (colon) {
      const int match = avformat_match_stream_specifier(s, st, colon + 1);
      if (match < 0) {
        av_log(s, AV_LOG_ERROR, "Invalid stream specifier in option '%s'\n", t->key);
        return match;
      }
      if (match == 0) continue;
    }
    const std::string name = colon ? std::string(t->key, colon - t->key) : std::string(t->key);
    const AVClass* privateClass = codec ? codec->priv_class : nullptr;
    const bool known =
        !codec || av_opt_find(&codecClass, name.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) ||
        (privateClass && av_opt_find(&privateClass, name.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ));
    if (!known) continue;
    if (int ret = av_dict_set(dst, name.c_str(), t->value, 0); ret < 0) return ret;
  }
  return 0;
}

int setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codecOpts, AVDictionary*** opts) {
  if (!s || !opts) return AVERROR(EINVAL);
  *opts = nullptr;
  if (s->nb_streams == 0) return 0;
  auto* list = static_cast<AVDictionary**>(av_calloc(s->nb_streams, sizeof(AVDictionary*)));
  if (!list) return AVERROR(ENOMEM);
  for (unsigned i = 0; i < s->nb_streams; ++i) {
    AVStream* st = s->streams[i];
    if (int ret = filter_codec_opts(codecOpts, st->codecpar->codec_id, s, st, nullptr, &list[i]); ret < 0) {
      for (unsigned j = 0; j < s->nb_streams; ++j) av_dict_free(&list[j]);
      av_free(list);
      return ret;
    }
  }
  *opts = list;
  return 0;
}

}  // extern "C"
