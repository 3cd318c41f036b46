// Opening and closing the selected audio stream, its filter graph (the
// user's AudioFilters between an abuffer source and a signed 16-bit sink), and
// the audio decoding thread that fills the sample queue.
#include <cmath>

#include "player/engine.h"
#include "player/filter_graph.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/bprint.h>
#include <libavutil/opt.h>
}

namespace player {

namespace {

// Formats whose demuxer cannot seek by itself: their decoders start counting
// time from the stream's start time.
constexpr int kNoSeekFlags = AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK;

// The buffer starts zeroed, so a layout that cannot be described yields an empty string. The text
// is used in the abuffer arguments and as the sink's forced ch_layouts.
std::string LayoutText(const AVChannelLayout& layout) {
  char text[256] = {};
  avlib::avutil.av_channel_layout_describe(&layout, text, sizeof text);
  return text;
}

// Two formats differ unless both are mono and only their planar/packed form differs.
bool FormatsDiffer(AVSampleFormat fmt1, int channels1, AVSampleFormat fmt2, int channels2) {
  // Planar and packed forms of one mono format store samples alike, so S16P mono against S16 mono
  // is no change. Stereo S16P against S16 differs.
  if (channels1 == 1 && channels2 == 1)
    return avlib::avutil.av_get_packed_sample_fmt(fmt1) != avlib::avutil.av_get_packed_sample_fmt(fmt2);
  return channels1 != channels2 || fmt1 != fmt2;
}

}  // namespace

// Returns false and leaves no audio for a bad index or any failure. Otherwise it sets the filter
// source from the codec context, builds a graph free in rate and layout, and opens the mixer
// channel with the sink's layout. It then starts the decoding thread as the last step, once every
// field it reads is set.
bool PlayerEngine::OpenAudioStream() {
  const int no = GetAudioStreamNo();
  if (no < 0 || no >= static_cast<int>(ic->nb_streams)) return false;
  AVStream* stream = ic->streams[no];
  AVCodecContext* avctx = nullptr;
  try {
    avctx = OpenDecoderContext(stream, nullptr);
  } catch (const platform::Exception&) {
    // An option no decoder took drops the sound quietly, like any other failure here.
  }
  if (!avctx) return false;
  // The codec context belongs to this function until the decoder takes it.
  auto fail = [&] {
    avlib::avcodec.avcodec_free_context(&avctx);
    audioStream = nullptr;
    return false;
  };
  // A stream closed earlier (a switch away from it) was set to be skipped.
  stream->discard = AVDISCARD_DEFAULT;

  audioStream = stream;
  audioFilterSrc.freq = avctx->sample_rate;
  avlib::avutil.av_channel_layout_uninit(&audioFilterSrc.ch_layout);
  if (avlib::avutil.av_channel_layout_copy(&audioFilterSrc.ch_layout, &avctx->ch_layout) < 0) return fail();
  audioFilterSrc.fmt = avctx->sample_fmt;
  // Filter and output failures drop the stream quietly; the movie plays on without it.
  try {
    if (ConfigureAudioFilters(false) < 0) {
      FreeAudioGraph();
      return fail();
    }
    AVChannelLayout layout{};
    if (avlib::avfilter.av_buffersink_get_ch_layout(outAudioFilter, &layout) < 0) {
      FreeAudioGraph();
      return fail();
    }
    // The sink's layout is released before an exception from AudioOpen reaches the outer handler.
    try {
      AudioOpen(layout);
    } catch (...) {
      avlib::avutil.av_channel_layout_uninit(&layout);
      throw;
    }
    avlib::avutil.av_channel_layout_uninit(&layout);
  } catch (const platform::Exception& e) {
    avlib::avutil.av_log(nullptr, AV_LOG_WARNING, "audio stream dropped: %s\n", e.what());
    CloseMixerChannel();
    FreeAudioGraph();
    return fail();
  }
  {
    // The mixer's thread reads audioSrc in AudioDecodeFrame, hence the lock. audioSrc starts as
    // the device format, and the layout is reset and copied so that audioSrc owns its own layout
    // data rather than sharing audioTgt's.
    std::lock_guard<std::mutex> lock(MixerMutex());
    avlib::avutil.av_channel_layout_uninit(&audioSrc.ch_layout);
    audioSrc = audioTgt;
    audioSrc.ch_layout = {};
    avlib::avutil.av_channel_layout_copy(&audioSrc.ch_layout, &audioTgt.ch_layout);
  }
  // The decoder's end callback stores the packet serial here; AudioDecodeFrame raises the finish
  // once the queue runs dry at that serial.
  audioEndSerial = -1;
  auddec = std::make_unique<TDecoder>([this] { audioEndSerial = auddec->pkt_serial; }, avctx, audioQ.get(),
                                      &continueReadThread);
  audioCodecCtx = avctx;
  if ((ic->iformat->flags & kNoSeekFlags) && !ic->iformat->read_seek) {
    auddec->start_pts = stream->start_time;
    auddec->start_pts_tb = stream->time_base;
  }
  auddec->start(std::make_unique<platform::Thread>([this] { AudioThreadBody(); }));
  hasAudio = true;
  audioStreamChanged = false;
  return true;
}

// The decoder is aborted on sampq before the mixer channel closes. A mixer close error is held
// until the rest of the teardown has run, and then it is thrown.
void PlayerEngine::CloseAudioStream() {
  if (!audioStream) return;
  hasAudio = false;
  std::string unregisterError;
  if (auddec) auddec->abort(sampq.get());
  try {
    CloseMixerChannel();
  } catch (const platform::Exception& e) {
    unregisterError = e.what();
  }
  audioCodecCtx = nullptr;
  auddec.reset();
  FreeAudioGraph();
  // AVDISCARD_ALL makes the demuxer skip this stream's packets; OpenAudioStream sets it back to
  // the default.
  audioStream->discard = AVDISCARD_ALL;
  audioStream = nullptr;
  audioStreamIndex = -1;
  if (!unregisterError.empty()) throw platform::Exception(unregisterError);
}

void PlayerEngine::FreeAudioGraph() {
  avlib::avfilter.avfilter_graph_free(&agraph);
  inAudioFilter = nullptr;
  outAudioFilter = nullptr;
}

// Builds abuffer → user filters → abuffersink from audioFilterSrc, with arguments like
// "sample_rate=44100:sample_fmt=fltp:time_base=1/44100:channel_layout=stereo". The sink always
// gives S16. Without forceOutputFormat, any channel count passes. With it, the sink is held to the
// source's layout and to the device rate audioTgt.freq. Setup failures throw; the result of
// configuring the graph is returned.
int PlayerEngine::ConfigureAudioFilters(bool forceOutputFormat) {
  FreeAudioGraph();
  agraph = avlib::avfilter.avfilter_graph_alloc();
  if (!agraph) throw platform::Exception("Can not create filter");
  // The resampler options of the graph: the player sets none.
  avlib::avutil.av_opt_set(agraph, "aresample_swr_opts", "", 0);
  const std::string layout = LayoutText(audioFilterSrc.ch_layout);
  const std::string args = platform::Format(
      "sample_rate=%d:sample_fmt=%s:time_base=%d/%d:channel_layout=%s", audioFilterSrc.freq,
      avlib::avutil.av_get_sample_fmt_name(audioFilterSrc.fmt) ? avlib::avutil.av_get_sample_fmt_name(audioFilterSrc.fmt)
                                                                : "none",
      1, audioFilterSrc.freq, layout.c_str());
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  // -1 ends the list, matching the terminator passed to SetIntListOption.
  static const int kSampleFormats[] = {AV_SAMPLE_FMT_S16, -1};
  bool ok = avlib::avfilter.avfilter_graph_create_filter(&source, avlib::avfilter.avfilter_get_by_name("abuffer"),
                                                         "ffplay_abuffer", args.c_str(), nullptr, agraph) >= 0 &&
            avlib::avfilter.avfilter_graph_create_filter(&sink, avlib::avfilter.avfilter_get_by_name("abuffersink"),
                                                         "ffplay_abuffersink", nullptr, nullptr, agraph) >= 0 &&
            SetIntListOption(sink, "sample_fmts", kSampleFormats, sizeof(int), static_cast<uint64_t>(-1),
                             AV_OPT_SEARCH_CHILDREN) >= 0 &&
            avlib::avutil.av_opt_set_int(sink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN) >= 0;
  if (ok && forceOutputFormat) {
    const int rates[] = {audioTgt.freq, -1};
    ok = avlib::avutil.av_opt_set_int(sink, "all_channel_counts", 0, AV_OPT_SEARCH_CHILDREN) >= 0 &&
         avlib::avutil.av_opt_set(sink, "ch_layouts", layout.c_str(), AV_OPT_SEARCH_CHILDREN) >= 0 &&
         SetIntListOption(sink, "sample_rates", rates, sizeof(int), static_cast<uint64_t>(-1),
                          AV_OPT_SEARCH_CHILDREN) >= 0;
  }
  if (!ok) throw platform::Exception("Can not create filter");
  std::string filters;
  {
    // audioFilters is copied under settingsLock before the slow graph build.
    std::lock_guard<std::mutex> lock(settingsLock);
    filters = audioFilters;
  }
  const int result = ConfigureFilterGraph(agraph, filters, source, sink);
  // The contexts are stored even when configuring failed, so FreeAudioGraph later frees a
  // consistent graph.
  inAudioFilter = source;
  outAudioFilter = sink;
  return result;
}

// Each decoded frame goes into the filter graph, and every frame the sink gives goes to sampq. A
// change of format, layout, rate or filters first rebuilds the graph. The loop ends on a decoder
// error, an aborted sample queue or any filter error other than EAGAIN and EOF.
void PlayerEngine::AudioThreadBody() {
  platform::SetThreadName("plv-audio-dec");
  ThreadLoggerScope loggerScope(*this);
  AVFrame* frame = avlib::avutil.av_frame_alloc();
  if (!frame) return;
  try {
    int ret = 0;
    do {
      const int got = auddec->decode_frame(frame, nullptr);
      if (got < 0) break;
      if (got == 0) continue;
      const bool reconfigure =
          FormatsDiffer(audioFilterSrc.fmt, audioFilterSrc.ch_layout.nb_channels,
                        static_cast<AVSampleFormat>(frame->format), frame->ch_layout.nb_channels) ||
          avlib::avutil.av_channel_layout_compare(&audioFilterSrc.ch_layout, &frame->ch_layout) != 0 ||
          audioFilterSrc.freq != frame->sample_rate || audioFiltersChanged.load();
      if (reconfigure) {
        // Queued samples of the old filters are dropped by the reader, the
        // only thread that may release queue entries.
        if (audioFiltersChanged.exchange(false)) dropQueuedSamples = true;
        audioFilterSrc.fmt = static_cast<AVSampleFormat>(frame->format);
        avlib::avutil.av_channel_layout_uninit(&audioFilterSrc.ch_layout);
        if (avlib::avutil.av_channel_layout_copy(&audioFilterSrc.ch_layout, &frame->ch_layout) < 0) break;
        audioFilterSrc.freq = frame->sample_rate;
        if (ConfigureAudioFilters(true) < 0) break;
      }
      if (avlib::avfilter.av_buffersrc_add_frame(inAudioFilter, frame) < 0) break;
      while ((ret = avlib::avfilter.av_buffersink_get_frame_flags(outAudioFilter, frame, 0)) >= 0) {
        const AVRational tb = avlib::avfilter.av_buffersink_get_time_base(outAudioFilter);
        TVideoFrame* entry = sampq->peek_writable();
        if (!entry) {
          avlib::avutil.av_frame_unref(frame);
          ret = AVERROR_EXIT;
          break;
        }
        // The sink's time base turns pts into seconds: pts 88200 with time base 1/44100 is 2.0 s.
        entry->pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
        entry->pos = frame->pkt_pos;
        entry->serial = auddec->pkt_serial;
        // 1024 samples at 48000 Hz last about 0.0213 s.
        entry->duration = frame->sample_rate > 0 ? static_cast<double>(frame->nb_samples) / frame->sample_rate : 0;
        avlib::avutil.av_frame_move_ref(entry->frame, frame);
        sampq->push();
        // A new queue serial, as after a seek, stops the drain so that frames of the old serial
        // are not queued behind it.
        if (audioQ->Serial() != auddec->pkt_serial) break;
      }
      // Sink EOF marks the decoder finished at the current packet serial.
      if (ret == AVERROR_EOF) auddec->finished = auddec->pkt_serial;
    } while (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF);
  } catch (const std::exception& e) {
    // A filter that cannot be rebuilt ends the audio; the mixer plays silence.
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "%s\n", e.what());
  }
  FreeAudioGraph();
  avlib::avutil.av_frame_free(&frame);
}

}  // namespace player
