// The audio path to the sound device: the player's channel on the shared
// mixer, and the fill routine the mixer's thread calls for it, which takes
// decoded frames without ever waiting, converts them to the device's format
// (stretching them slightly when audio follows another clock), applies the
// volume, raises OnAudioBuffer and sets the audio clock.
#include <cmath>
#include <cstring>

#include "player/engine.h"
#include "player/sdl_api.h"

namespace player {

namespace {
constexpr int kOutputChannels = 2;
// Audio clock averaging: a measurement weighs 1 % after this many frames.
constexpr int kAverageFrames = 20;
}  // namespace

void PlayerEngine::AudioOpen(const AVChannelLayout& /*wantedLayout*/) {
  if (audioFilterSrc.freq <= 0 || audioFilterSrc.ch_layout.nb_channels <= 0)
    throw platform::Exception("Invalid sample rate or channel count");
  audioStream->discard = AVDISCARD_DEFAULT;
  audioDiffAvgCoef = std::exp(std::log(0.01) / kAverageFrames);
  // The device is stereo whatever the source: the resampler maps the source's layout.
  AVChannelLayout layout{};
  avlib::avutil.av_channel_layout_default(&layout, kOutputChannels);

  const int device = audioDevice.load();
  std::string deviceName;
  if (device >= 0 && sdl.SDL_GetAudioDeviceName) {
    const char* name = sdl.SDL_GetAudioDeviceName(device, 0);
    if (name) deviceName = name;
  }
  {
    std::lock_guard<std::mutex> lock(mixerChannelLock);
    mixer.Open(deviceName.empty() ? nullptr : deviceName.c_str(), &PlayerEngine::FillAudioCallback, this);
  }
  ApplyPanning();

  // What the device really plays; the rate may differ from the one asked for.
  const int rate = MixerChannel::DeviceRate();
  int samples = 1;
  while (samples < 46 * (rate / 1000)) samples <<= 1;
  std::lock_guard<std::mutex> lock(MixerMutex());
  audioHwBufSize = kOutputChannels * 2 * samples;
  avlib::avutil.av_channel_layout_uninit(&audioTgt.ch_layout);
  audioTgt.fmt = AV_SAMPLE_FMT_S16;
  audioTgt.freq = rate;
  if (avlib::avutil.av_channel_layout_copy(&audioTgt.ch_layout, &layout) < 0)
    throw platform::Exception("can not set channel layout");
  audioTgt.frame_size = avlib::avutil.av_samples_get_buffer_size(nullptr, kOutputChannels, 1, audioTgt.fmt, 1);
  audioTgt.bytes_per_sec = avlib::avutil.av_samples_get_buffer_size(nullptr, kOutputChannels, rate, audioTgt.fmt, 1);
  if (audioTgt.bytes_per_sec <= 0 || audioTgt.frame_size <= 0)
    throw platform::Exception("av_samples_get_buffer_size failed");
  audioDiffThreshold = static_cast<double>(audioHwBufSize) / audioTgt.bytes_per_sec;
  audioBufSize = 0;
  audioBufIndex = 0;
  audioClock = NAN;
  outputReady = true;
}

void PlayerEngine::CloseMixerChannel() {
  {
    std::lock_guard<std::mutex> lock(MixerMutex());
    outputReady = false;
  }
  std::string error;
  try {
    std::lock_guard<std::mutex> lock(mixerChannelLock);
    mixer.Close();
  } catch (const platform::Exception& e) {
    error = e.what();
  }
  // The mixer no longer calls FillAudio: its buffers can go.
  FreeResampler();
  avlib::avutil.av_channel_layout_uninit(&audioSrc.ch_layout);
  audioSrc = TAudioParams{};
  audioBufSize = 0;
  audioBufIndex = 0;
  audioBuf = nullptr;
  if (!error.empty()) throw platform::Exception(error);
}

void PlayerEngine::ApplyPanning() {
  std::lock_guard<std::mutex> lock(mixerChannelLock);
  switch (audioChannel.load()) {
    case Left: mixer.SetPanning(255, 0); break;
    case Right: mixer.SetPanning(0, 255); break;
    // Full gain on both sides takes SDL_mixer's panning away: samples pass unchanged.
    default: mixer.SetPanning(255, 255); break;
  }
}

void PlayerEngine::FreeResampler() {
  if (swrCtx) avlib::swresample.swr_free(&swrCtx);
}

void PlayerEngine::FillAudioCallback(void* engine, uint8_t* stream, int len) {
  static_cast<PlayerEngine*>(engine)->FillAudio(stream, len);
}

void PlayerEngine::FillAudio(uint8_t* stream, int len) {
  // Before the output format is known, and while a new audio stream opens: silence.
  if (!outputReady || audioStreamChanged.load()) {
    std::memset(stream, 0, len);
    return;
  }
  const int64_t callbackTime = avlib::avutil.av_gettime_relative();
  audioCallbackTime = callbackTime;
  const double volumeNow = volume.load();
  while (len > 0) {
    if (audioBufIndex >= audioBufSize) {
      const int size = AudioDecodeFrame();
      if (size < 0) {
        audioBuf = silenceBuf;
        audioBufSize = audioTgt.frame_size * (static_cast<int>(sizeof silenceBuf) / audioTgt.frame_size);
      } else {
        audioBufSize = size;
      }
      audioBufIndex = 0;
    }
    const int len1 = std::min(audioBufSize - audioBufIndex, len);
    // Inserted silence is not decoded audio, also when its rest goes out in a later pass.
    const bool real = audioBuf != silenceBuf;
    if (real && owner->OnAudioBuffer) {
      // A handler's exception must not unwind through SDL.
      try {
        owner->OnAudioBuffer(owner, audioBuf + audioBufIndex, len1);
      } catch (const std::exception& e) {
        avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "OnAudioBuffer raised: %s\n", e.what());
      } catch (...) {
        avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "OnAudioBuffer raised\n");
      }
    }
    if (volumeNow == 1.0) {
      std::memcpy(stream, audioBuf + audioBufIndex, len1);
    } else {
      std::memset(stream, 0, len1);
      sdl.SDL_MixAudioFormat(stream, audioBuf + audioBufIndex, AUDIO_S16SYS, len1,
                             static_cast<int>(std::nearbyint(volumeNow * SDL_MIX_MAXVOLUME)));
    }
    len -= len1;
    stream += len1;
    audioBufIndex += len1;
  }
  audioWriteBufSize = audioBufSize - audioBufIndex;
  if (!std::isnan(audioClock)) {
    SetClockAt(audclk,
               audioClock - static_cast<double>(2 * audioHwBufSize + audioWriteBufSize.load()) / audioTgt.bytes_per_sec,
               audioClockSerial, callbackTime / 1000000.0);
    SyncClockToSlave(extclk, audclk);
  }
}

int PlayerEngine::AudioDecodeFrame() {
  if (paused.load()) return -1;
  if (dropQueuedSamples.exchange(false)) sampq->flush();
  TVideoFrame* af = nullptr;
  do {
    af = sampq->peek_readable(false);
    if (!af) {
      // Everything before the end-of-stream marker has been played.
      if (audioEndSerial.load() == audioQ->Serial()) {
        audioEndSerial = -1;
        owner->MarkPlaybackFinished();
      }
      return -1;
    }
    sampq->next();
    if (step.load() != 0 && !paused.load()) {
      StepDone(false);
      if (step.load() == 0) TogglePause();
    }
    if (af->serial != audioQ->Serial() && abortRequest.load()) return -1;
  } while (af->serial != audioQ->Serial());

  AVFrame* frame = af->frame;
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int dataSize =
      avlib::avutil.av_samples_get_buffer_size(nullptr, frame->ch_layout.nb_channels, frame->nb_samples, format, 1);
  const int wanted = SynchronizeAudio(frame->nb_samples);

  if (format != audioSrc.fmt || avlib::avutil.av_channel_layout_compare(&frame->ch_layout, &audioSrc.ch_layout) ||
      frame->sample_rate != audioSrc.freq || (wanted != frame->nb_samples && !swrCtx)) {
    FreeResampler();
    avlib::avutil.av_channel_layout_uninit(&audioSrc.ch_layout);
    if (avlib::swresample.swr_alloc_set_opts2(&swrCtx, &audioTgt.ch_layout, audioTgt.fmt, audioTgt.freq,
                                              &frame->ch_layout, format, frame->sample_rate, 0, nullptr) < 0 ||
        avlib::swresample.swr_init(swrCtx) < 0) {
      FreeResampler();
      return -1;
    }
    if (avlib::avutil.av_channel_layout_copy(&audioSrc.ch_layout, &frame->ch_layout) < 0) return -1;
    audioSrc.freq = frame->sample_rate;
    audioSrc.fmt = format;
  }

  int resampledSize;
  if (swrCtx) {
    const uint8_t** in = const_cast<const uint8_t**>(frame->extended_data);
    const int outCount = static_cast<int>(static_cast<int64_t>(wanted) * audioTgt.freq / frame->sample_rate + 256);
    const int outSize =
        avlib::avutil.av_samples_get_buffer_size(nullptr, audioTgt.ch_layout.nb_channels, outCount, audioTgt.fmt, 0);
    if (outSize < 0) return -1;
    if (wanted != frame->nb_samples &&
        avlib::swresample.swr_set_compensation(
            swrCtx, (wanted - frame->nb_samples) * audioTgt.freq / frame->sample_rate,
            wanted * audioTgt.freq / frame->sample_rate) < 0)
      return -1;
    avlib::avutil.av_fast_malloc(&audioBuf1, &audioBuf1Size, outSize);
    if (!audioBuf1) return -1;
    const int converted = avlib::swresample.swr_convert(swrCtx, &audioBuf1, outCount, in, frame->nb_samples);
    if (converted < 0) return -1;
    if (converted == outCount && avlib::swresample.swr_init(swrCtx) < 0) FreeResampler();
    audioBuf = audioBuf1;
    resampledSize = converted * audioTgt.ch_layout.nb_channels * avlib::avutil.av_get_bytes_per_sample(audioTgt.fmt);
  } else {
    audioBuf = frame->data[0];
    resampledSize = dataSize;
  }
  audioClock = std::isnan(af->pts) ? NAN : af->pts + static_cast<double>(frame->nb_samples) / frame->sample_rate;
  audioClockSerial = af->serial;
  return resampledSize;
}

}  // namespace player
