// Opening a decoder context for one of the movie's streams with the player's
// codec options, the part every stream open shares.
#include <string>

#include "player/engine.h"

namespace player {

AVCodecContext* PlayerEngine::OpenDecoderContext(AVStream* stream, const AVCodec* codec,
                                                 const std::function<bool(AVCodecContext*, const AVCodec*)>& prepare) {
  // The context is allocated without a codec; the stream's parameters fill it next.
  AVCodecContext* avctx = avlib::avcodec.avcodec_alloc_context3(nullptr);
  if (!avctx) return nullptr;
  AVDictionary* opts = nullptr;
  // Frees the options and the context and yields null, so each failure path is a single return.
  auto release = [&] {
    avlib::avutil.av_dict_free(&opts);
    avlib::avcodec.avcodec_free_context(&avctx);
    return nullptr;
  };
  if (avlib::avcodec.avcodec_parameters_to_context(avctx, stream->codecpar) < 0) return release();
  avctx->pkt_timebase = stream->time_base;
  // With no codec given, the decoder is looked up from the stream's codec id.
  if (!codec) codec = avlib::avcodec.avcodec_find_decoder(avctx->codec_id);
  if (!codec) return release();
  avctx->codec_id = codec->id;
  avctx->thread_count = threadCount.load();
  try {
    if (prepare && !prepare(avctx, codec)) return release();
  } catch (...) {
    // Frees the context before rethrowing, so a throwing `prepare` leaks nothing.
    release();
    throw;
  }
  if (avlib::tool.filter_codec_opts(codecOpts, avctx->codec_id, ic, stream, codec, &opts) < 0) return release();
  // The user's "threads" option, if any, is kept; otherwise "auto" is set.
  if (!avlib::avutil.av_dict_get(opts, "threads", nullptr, 0)) avlib::avutil.av_dict_set(&opts, "threads", "auto", 0);
  avctx->lowres = 0;
  // avcodec_open2 removes the options it used from `opts`, leaving only unused ones.
  if (avlib::avcodec.avcodec_open2(avctx, codec, &opts) < 0) return release();
  // An empty key with AV_DICT_IGNORE_SUFFIX matches any first entry left.
  if (const AVDictionaryEntry* left = avlib::avutil.av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    // The message is built before release, because `left->key` lives inside `opts`, which release
    // frees.
    const std::string message = platform::Format("Option %s not found!", left->key);
    release();
    throw platform::Exception(message);
  }
  avlib::avutil.av_dict_free(&opts);
  return avctx;
}

}  // namespace player
