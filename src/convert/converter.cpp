// TAVConverter: settings, the state machine driven from the UI thread, the
// logger side, and the events raised for the tool library's callbacks.
#include <algorithm>
#include <cmath>
#include <vector>

#include "convert/converter_run.h"
#include "devices/devices.h"
#include "protocols/protocols.h"

namespace convert {

namespace {

// How long Convert waits for a stopped run's thread to end.
constexpr int kStoppingWaitMs = 2000;

// Copies between a picture whose rows may be padded and a packed BGRA buffer.
void CopyRows(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int rowBytes, int rows) {
  for (int y = 0; y < rows; ++y) std::copy_n(src + static_cast<ptrdiff_t>(y) * srcPitch, rowBytes,
                                              dst + static_cast<ptrdiff_t>(y) * dstPitch);
}

}  // namespace

void TAVConverter::RunControl::RecordHandlerFailure(const std::string& message) {
  std::lock_guard<std::mutex> lock(textLock);
  if (handlerFailed) return;
  handlerFailed = true;
  handlerFailure = message;
}

TAVConverter::TAVConverter() : FRun(std::make_unique<RunControl>()) {
  // The program's URL schemes and capture devices are open to the tool library's inputs and outputs.
  protocols::RegisterProtocols();
  devices::RegisterDevices();
  avlib::LoadAVLibraries();
}

TAVConverter::~TAVConverter() {
  FRun->closing = true;
  Stop();
  FRun->thread.WaitForZero();
}

bool TAVConverter::ThreadRunning() const { return FRun->thread.Count() > 0; }

std::string TAVConverter::LastErrorMessage() const {
  std::lock_guard<std::mutex> lock(FRun->textLock);
  return FRun->lastErrorMessage;
}

void TAVConverter::SetLastErrorMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(FRun->textLock);
  FRun->lastErrorMessage = text;
}

int32_t TAVConverter::Progress() const {
  const int64_t st = FConvertOptions.StartTime;
  // A RecordingTime of 0 or less puts no limit on the run, as in the command line.
  const int64_t rt = FConvertOptions.RecordingTime > 0 ? FConvertOptions.RecordingTime
                                                        : std::numeric_limits<int64_t>::max();
  const double d = Duration();
  const double c = ConvertedDuration();
  double percent = 0;
  if (st > 0 || d * 1000000.0 > static_cast<double>(rt)) {
    const double window = std::min(static_cast<double>(rt), std::round(d * 1000000.0) - static_cast<double>(st));
    if (window > 0) percent = c * 100000000.0 / window;
  } else if (d > 0) {
    percent = c / d * 100.0;
  }
  return static_cast<int32_t>(std::clamp(std::round(percent), -2147483648.0, 2147483647.0));
}

void TAVConverter::Convert(const std::string& CommandLine, void*) {
  RunControl& run = *FRun;
  if (run.thread.Count() > 0) {
    const int32_t state = FState.load();
    // Waiting from inside one of this converter's events, or on its own
    // thread, would wait for the thread that waits for us.
    if (state == csRunning || state == csPaused || run.deliveringEvents > 0 ||
        run.threadId.load() == avlib::CurrentThreadId())
      throw platform::Exception("A conversion is already running");
    // A stopped run ends within a fraction of a second; one stuck where no
    // stop reaches it (a name lookup, say) must not freeze the caller.
    if (!run.thread.WaitForZero(kStoppingWaitMs))
      throw platform::Exception("The previous conversion is still stopping");
  }
  run.inputFiles = FInputFiles;
  run.outputFiles = FOutputFiles;
  run.options.Assign(FConvertOptions);
  FCommandLine = CommandLine;
  {
    std::lock_guard<std::mutex> lock(run.textLock);
    run.errorMsg.clear();
    run.lastErrorMessage.clear();
    run.handlerFailed = false;
    run.handlerFailure.clear();
  }
  run.stopAsked = false;
  FState = csRunning;
  run.thread.Enter();
  try {
    platform::Thread::StartDetached([this] { TAVConvertThread(this).Execute(); });
  } catch (...) {
    FState = csNone;
    run.thread.Leave();
    throw;
  }
}

void TAVConverter::Stop() {
  int32_t expected = csRunning;
  if (FState.compare_exchange_strong(expected, csStopped) ||
      (expected = csPaused, FState.compare_exchange_strong(expected, csStopped)))
    FRun->stopAsked = true;
}

void TAVConverter::Pause() {
  int32_t expected = csRunning;
  FState.compare_exchange_strong(expected, csPaused);
}

void TAVConverter::Resume() {
  int32_t expected = csPaused;
  FState.compare_exchange_strong(expected, csRunning);
}

void TAVConverter::DoLog(int level, const std::string& text) {
  if (level <= AV_LOG_ERROR) {
    std::lock_guard<std::mutex> lock(FRun->textLock);
    FRun->lastErrorMessage = text;
  }
  try {
    FRun->OnUiThread([&] {
      if (OnLog) OnLog(this, level, text);
    });
  } catch (const std::exception& e) {
    FRun->RecordHandlerFailure(e.what());
  }
}

int TAVConverter::GetAVLogLevel() { return avlib::AVLogLevelValue(LogLevel); }

void TAVConverter::DoStopped() {
  FRun->OnUiThread([&] {
    if (OnStopped) OnStopped(this);
  });
}

void TAVConverter::DoError() {
  std::string errorMsg, lastError;
  {
    std::lock_guard<std::mutex> lock(FRun->textLock);
    errorMsg = FRun->errorMsg;
    lastError = FRun->lastErrorMessage;
  }
  FRun->OnUiThread([&] {
    bool handled = false;
    if (OnError) OnError(this, errorMsg, lastError, handled);
  });
}

void TAVConverter::DoVideoBuffer(AVFrame* frame, double timeStamp, int32_t* modified) {
  FBufferModified = false;
  const int width = frame->width;
  const int height = frame->height;
  const int rowBytes = width * 4;
  // The handler sees rows of exactly width x 4 bytes: a padded picture is
  // handed over as a packed copy and copied back when changed.
  std::vector<uint8_t> packed;
  uint8_t* pixels = frame->data[0];
  FRun->OnUiThread([&] {
    if (!OnVideoBuffer) return;
    if (frame->linesize[0] != rowBytes) {
      packed.resize(static_cast<size_t>(rowBytes) * height);
      CopyRows(packed.data(), rowBytes, frame->data[0], frame->linesize[0], rowBytes, height);
      pixels = packed.data();
    }
    avlib::TAVBitmap bitmap(pixels, width, height);
    OnVideoBuffer(this, bitmap, timeStamp, FBufferModified);
  });
  if (!FBufferModified) return;
  if (!packed.empty()) CopyRows(frame->data[0], frame->linesize[0], packed.data(), rowBytes, rowBytes, height);
  if (modified) *modified = 1;
}

void TAVConverter::DoAudioBuffer(AVFrame* frame) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  // Planar samples are handed over interleaved, so the buffer holds every
  // channel and matches the size.
  std::vector<uint8_t> interleaved;
  void* data = frame->data[0];
  int size = 0;
  if (channels > 1 && avlib::avutil.av_sample_fmt_is_planar(format)) {
    const AVSampleFormat packedFormat = avlib::avutil.av_get_packed_sample_fmt(format);
    size = avlib::avutil.av_samples_get_buffer_size(nullptr, channels, frame->nb_samples, packedFormat, 1);
    if (size < 0) return;
    const int bytes = avlib::avutil.av_get_bytes_per_sample(format);
    interleaved.resize(static_cast<size_t>(size));
    for (int s = 0; s < frame->nb_samples; ++s)
      for (int c = 0; c < channels; ++c)
        std::copy_n(frame->extended_data[c] + static_cast<ptrdiff_t>(s) * bytes, bytes,
                    interleaved.data() + (static_cast<ptrdiff_t>(s) * channels + c) * bytes);
    data = interleaved.data();
  } else {
    size = avlib::avutil.av_samples_get_buffer_size(nullptr, channels, frame->nb_samples, format, 1);
    if (size < 0) return;
  }
  FRun->OnUiThread([&] {
    if (OnAudioBuffer) OnAudioBuffer(this, data, size);
  });
}

void TAVConverter::DoComplete() {
  if (OnComplete && !FRun->closing) OnComplete(this);
  FState = csNone;
}

void TAVConverter::DoProgress() {
  FRun->OnUiThread([&] {
    if (!OnProgress) return;
    try {
      OnProgress(this);
    } catch (const platform::Exception& e) {
      platform::ShowMessage(e.what());
    }
  });
}

}  // namespace convert
