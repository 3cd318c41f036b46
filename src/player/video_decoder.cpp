// The video stream: choosing its decoder (a forced one, hardware decoding
// through VAAPI), opening and closing it, switching to another video stream,
// and the video decoding thread, which drops pictures that are already too
// late, filters the rest and queues them for the refresh thread.
#include <cmath>
#include <cstring>

#include "player/engine.h"
#include "player/video_rules.h"

namespace player {

namespace {
constexpr double kNoSyncThreshold = 10.0;  // seconds: beyond this no picture is dropped early
}  // namespace

void PlayerEngine::ForceVideoDecoder() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(settingsLock);
    name = platform::Trim(videoDecoderName);
  }
  if (name.empty()) return;
  const AVCodec* codec = avlib::avcodec.avcodec_find_decoder_by_name(name.c_str());
  if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
    // Nothing is forced from a missing decoder: the stream's own plays.
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "No video decoder named %s; the stream's own decoder is used\n",
                         name.c_str());
    return;
  }
  ic->video_codec_id = codec->id;
  ic->video_codec = codec;
}

AVPixelFormat PlayerEngine::SelectHWFormat(AVCodecContext* avctx, const AVPixelFormat* formats) {
  const auto* engine = static_cast<const PlayerEngine*>(avctx->opaque);
  for (const AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; ++format)
    if (*format == engine->hwFormat) return *format;
  // The device cannot decode this stream: decoding goes on in software.
  avlib::avutil.av_log(nullptr, AV_LOG_WARNING, "The hardware format is not offered; decoding in software\n");
  return avlib::avcodec.avcodec_default_get_format(avctx, formats);
}

bool PlayerEngine::OpenVideoStream() {
  videoStreamChanged = false;
  const int no = GetVideoStreamNo();
  if (no < 0 || no >= static_cast<int>(ic->nb_streams)) return false;
  AVStream* stream = ic->streams[no];
  AVCodecContext* avctx = avlib::avcodec.avcodec_alloc_context3(nullptr);
  if (!avctx) return false;
  AVDictionary* opts = nullptr;
  // The codec context belongs to this function until the decoder takes it.
  auto release = [&] {
    avlib::avutil.av_dict_free(&opts);
    avlib::avcodec.avcodec_free_context(&avctx);
  };
  auto fail = [&] {
    release();
    return false;
  };
  if (avlib::avcodec.avcodec_parameters_to_context(avctx, stream->codecpar) < 0) return fail();
  avctx->pkt_timebase = stream->time_base;
  // The forced decoder when there is one, else the stream's own: also after a
  // switch to a stream of another codec than the one chosen at the open.
  const AVCodec* codec = ic->video_codec ? ic->video_codec : avlib::avcodec.avcodec_find_decoder(avctx->codec_id);
  if (!codec) return fail();
  avctx->codec_id = codec->id;
  avctx->thread_count = threadCount.load();
  hwFormat = AV_PIX_FMT_NONE;

  if (hardwareAccelerated.load()) {
    const AVCodecHWConfig* found = nullptr;
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = avlib::avcodec.avcodec_get_hw_config(codec, i);
      if (!config) break;
      if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) &&
          config->device_type == AV_HWDEVICE_TYPE_VAAPI) {
        found = config;
        break;
      }
    }
    if (found) {
      hwFormat = found->pix_fmt;
      avctx->opaque = this;
      avctx->get_format = &PlayerEngine::SelectHWFormat;
      avlib::avutil.av_buffer_unref(&hwDeviceCtx);
      if (avlib::avutil.av_hwdevice_ctx_create(&hwDeviceCtx, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) {
        release();
        hwFormat = AV_PIX_FMT_NONE;
        throw platform::Exception("Failed to create hw device");
      }
      avctx->hw_device_ctx = avlib::avutil.av_buffer_ref(hwDeviceCtx);
      if (!avctx->hw_device_ctx) return fail();
    }
  }

  if (avlib::tool.filter_codec_opts(codecOpts, avctx->codec_id, ic, stream, codec, &opts) < 0) return fail();
  if (!avlib::avutil.av_dict_get(opts, "threads", nullptr, 0)) avlib::avutil.av_dict_set(&opts, "threads", "auto", 0);
  avctx->lowres = 0;
  if (avlib::avcodec.avcodec_open2(avctx, codec, &opts) < 0) return fail();
  if (const AVDictionaryEntry* left = avlib::avutil.av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    const std::string key = left->key;
    release();
    throw platform::Exception(platform::Format("Option %s not found!", key.c_str()));
  }
  avlib::avutil.av_dict_free(&opts);
  if (!swFrame && !(swFrame = avlib::avutil.av_frame_alloc())) return fail();
  stream->discard = AVDISCARD_DEFAULT;

  videoStream = stream;
  videoWidth = avctx->width;
  videoHeight = avctx->height;
  videoFrameRate = stream->r_frame_rate.den ? av_q2d(stream->r_frame_rate) : 0.0;
  videoEndSerial = -1;
  videoDrainedSerial = -1;
  // The end-of-stream marker: with sound, the end is reported once the sound
  // before it has been played (the audio path does it); without, once the
  // pictures before it have been shown (the refresh thread does it).
  viddec = std::make_unique<TDecoder>(
      [this] {
        if (hasAudio.load()) audioEndSerial = audioQ->Serial();
        else videoEndSerial = viddec->pkt_serial;
      },
      avctx, videoQ.get(), &continueReadThread);
  videoCodecCtx = avctx;
  viddec->start(std::make_unique<platform::Thread>([this] { VideoThreadBody(); }));
  hasVideo = true;
  queueAttachmentsReq = true;
  return true;
}

void PlayerEngine::CloseVideoStream() {
  if (!videoStream) return;
  hasVideo = false;
  if (viddec) viddec->abort(pictq.get());
  videoCodecCtx = nullptr;
  viddec.reset();
  FreeVideoGraph();  // the thread frees it; here also when it never started
  videoStream = nullptr;
  videoStreamIndex = -1;
  videoWidth = 0;
  videoHeight = 0;
  videoFrameRate = 0;
  videoEndSerial = -1;
}

void PlayerEngine::ChangeVideoStream() {
  const int wanted = videoStreamIndex.load();
  videoQ->Abort();
  CloseVideoStream();
  videoStreamIndex = wanted;
  if (wanted >= 0) {
    bool opened = false;
    try {
      opened = OpenVideoStream();
    } catch (const platform::Exception& e) {
      avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "%s\n", e.what());
    }
    if (opened) {
      owner->SetPosition(savedPosition.load());
      viddec->StartThread();
    } else {
      DropSelected(videoIdxList, videoStreamIndex);
    }
  }
  videoStreamChanged = false;
  LoadMetadata();
}

int PlayerEngine::GetVideoFrame(AVFrame* frame) {
  const int got = viddec->decode_frame(frame, nullptr);
  if (got < 0) return -1;
  if (got == 0) return 0;

  if (hwFormat != AV_PIX_FMT_NONE && frame->format == hwFormat) {
    avlib::avutil.av_frame_unref(swFrame);
    if (avlib::avutil.av_hwframe_transfer_data(swFrame, frame, 0) < 0)
      throw platform::Exception("failed to convert frame with hardware acceleration");
    avlib::avutil.av_frame_copy_props(swFrame, frame);
    avlib::avutil.av_frame_unref(frame);
    avlib::avutil.av_frame_move_ref(frame, swFrame);
  }

  if (frameDrop.load() && frame->pts != AV_NOPTS_VALUE) {
    const double dpts = av_q2d(videoStream->time_base) * frame->pts;
    const double diff = dpts - GetMasterClock();
    if (!std::isnan(diff) && std::fabs(diff) < kNoSyncThreshold && diff - frameLastFilterDelay < 0 &&
        viddec->pkt_serial == ClockSerial(vidclk) && videoQ->NbPackets() > 0) {
      avlib::avutil.av_frame_unref(frame);
      return 0;
    }
  }
  return 1;
}

int PlayerEngine::QueuePicture(AVFrame* src, double pts, double duration, int64_t pos, int serial) {
  // What views get is AlignVideoWidth pixels wide and within the bound; the
  // graph makes it so, and a picture that is not is never handed on.
  const int bound = PictureBound(kCanvasLimit);
  if (src->width <= 0 || src->height <= 0 || src->width != AlignVideoWidth(src->width) || src->width > bound ||
      src->height > bound || !src->buf[0]) {
    avlib::avutil.av_log(nullptr, AV_LOG_WARNING, "picture of %dx%d dropped\n", src->width, src->height);
    return 0;
  }
  // Rows go top to bottom in what views get: a picture the graph flipped
  // (its rows a negative line size apart) is copied upright first.
  if (src->linesize[0] < 0 || src->linesize[1] < 0 || src->linesize[2] < 0) {
    AVFrame* copy = avlib::avutil.av_frame_alloc();
    if (!copy) return 0;
    copy->format = src->format;
    copy->width = src->width;
    copy->height = src->height;
    if (avlib::avutil.av_frame_get_buffer(copy, 64) < 0 || avlib::avutil.av_frame_copy_props(copy, src) < 0) {
      avlib::avutil.av_frame_free(&copy);
      return 0;
    }
    avlib::avutil.av_image_copy(copy->data, copy->linesize, const_cast<const uint8_t**>(src->data), src->linesize,
                                static_cast<AVPixelFormat>(src->format), src->width, src->height);
    avlib::avutil.av_frame_unref(src);
    avlib::avutil.av_frame_move_ref(src, copy);
    avlib::avutil.av_frame_free(&copy);
  }
  TVideoFrame* vp = pictq->peek_writable();
  if (!vp) return -1;
  sar = static_cast<uint64_t>(static_cast<uint32_t>(src->sample_aspect_ratio.num)) << 32 |
        static_cast<uint32_t>(src->sample_aspect_ratio.den);
  vp->bmp = nullptr;
  avlib::avutil.av_frame_unref(vp->frame);
  avlib::avutil.av_frame_move_ref(vp->frame, src);
  vp->frame->opaque = reinterpret_cast<void*>(pictureGeneration.load());
  vp->width = vp->frame->width;
  vp->height = vp->frame->height;
  vp->bmp = vp->frame;
  vp->pts = pts;
  vp->duration = duration;
  vp->pos = pos;
  vp->serial = serial;
  pictq->push();
  return 0;
}

void PlayerEngine::VideoThreadBody() {
  platform::SetThreadName("plv-video-dec");
  ThreadLoggerScope loggerScope(*this);
  AVFrame* frame = avlib::avutil.av_frame_alloc();
  if (!frame) return;
  int lastWidth = 0, lastHeight = 0, lastFormat = -2;
  AVRational frameRate = avlib::avformat.av_guess_frame_rate(ic, videoStream, nullptr);
  try {
    while (!abortRequest.load()) {
      int ret = GetVideoFrame(frame);
      if (ret < 0) break;
      if (ret == 0) {
        if (viddec->finished.load() == viddec->pkt_serial) videoDrainedSerial = viddec->pkt_serial;
        continue;
      }

      if (frame->width != lastWidth || frame->height != lastHeight || frame->format != lastFormat) {
        ConfigureVideoFilters(frame);
        lastWidth = frame->width;
        lastHeight = frame->height;
        lastFormat = frame->format;
        frameRate = avlib::avfilter.av_buffersink_get_frame_rate(filtOut);
      }
      frame->sample_aspect_ratio = avlib::avformat.av_guess_sample_aspect_ratio(ic, videoStream, frame);
      if (videoFiltersChanged.load()) {
        FlushPictures();
        ConfigureVideoFilters(frame);
      }
      if (avlib::avfilter.av_buffersrc_add_frame(filtSrc, frame) < 0) break;

      while (ret >= 0) {
        frameLastReturnedTime = NowSeconds();
        ret = avlib::avfilter.av_buffersink_get_frame_flags(filtOut, frame, 0);
        if (ret < 0) {
          if (ret == AVERROR_EOF) viddec->finished = viddec->pkt_serial;
          ret = 0;
          break;
        }
        int64_t pos = frame->pkt_pos;
        if (frame->opaque_ref && frame->opaque_ref->size >= sizeof pos)
          std::memcpy(&pos, frame->opaque_ref->data, sizeof pos);
        frameLastFilterDelay = NowSeconds() - frameLastReturnedTime;
        if (std::fabs(frameLastFilterDelay) > 1.0) frameLastFilterDelay = 0;
        const AVRational tb = avlib::avfilter.av_buffersink_get_time_base(filtOut);
        const double duration = frameRate.num && frameRate.den ? av_q2d(AVRational{frameRate.den, frameRate.num}) : 0;
        const double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
        ret = QueuePicture(frame, pts, duration, pos, viddec->pkt_serial);
        avlib::avutil.av_frame_unref(frame);
        if (videoQ->Serial() != viddec->pkt_serial) break;
      }
      if (ret < 0) break;
    }
  } catch (const std::exception& e) {
    // The pictures stop; the sound and the rest of the player go on.
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "%s\n", e.what());
  }
  FreeVideoGraph();  // with its worker threads
  avlib::avutil.av_frame_free(&frame);
}

}  // namespace player
