// TAVPlayer's public face: settings, the open/close life cycle, pause and
// steps, the position, logging, and the two UI-thread timers.
#include <QTimer>
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "devices/devices.h"
#include "player/engine.h"
#include "player/sdl_api.h"
#include "protocols/protocols.h"

namespace player {

// Constant static storage that the end-of-stream packet's data points at (set in the constructor),
// so the marker lives as long as the process.
const uint8_t kEofMarker[4] = {'E', 'O', 'F', 0};

namespace {
// The state timer's period: a playback-finished flag is reported at most about 50 ms after it is
// set.
constexpr int kStateTimerMs = 50;
// How often the keep-awake hold is brought in line with whether a movie is playing.
constexpr int kKeepAwakeTimerMs = 30000;
}  // namespace

// Adding 8 before dropping the low four bits rounds to the nearest multiple of 16, halves up: 100
// gives 96, 104 gives 112, 1920 stays 1920, and 7 gives 0, which the floor raises to 16.
int AlignVideoWidth(int width) {
  const int aligned = ((width + 8) >> 4) << 4;
  return aligned <= 16 ? 16 : aligned;
}

PlayerEngine::PlayerEngine(TAVPlayer* owner)
    : owner(owner), logger(std::shared_ptr<void>(), static_cast<avlib::IAVLogger*>(owner)) {}

// Releases what the engine keeps across movies; each free call takes the pointer's address and is
// given every field whether or not it was ever allocated.
PlayerEngine::~PlayerEngine() {
  avlib::avcodec.av_packet_free(&eofPkt);
  avlib::avutil.av_frame_free(&swFrame);
  avlib::avutil.av_frame_free(&coverFrame);
  avlib::avutil.av_buffer_unref(&hwDeviceCtx);
  avlib::avutil.av_freep(&audioBuf1);
  avlib::avutil.av_dict_free(&codecOpts);
  avlib::avutil.av_dict_free(&formatOpts);
  avlib::avutil.av_channel_layout_uninit(&audioTgt.ch_layout);
  avlib::avutil.av_channel_layout_uninit(&audioFilterSrc.ch_layout);
}

// Routes the media library's messages from the calling thread to this player's logger; each thread
// that registers must unregister before it ends.
void PlayerEngine::RegisterThreadLogger() { avlib::RegisterLogger(avlib::CurrentThreadId(), logger); }
void PlayerEngine::UnregisterThreadLogger() { avlib::UnregisterLogger(avlib::CurrentThreadId()); }

// Returned as a copy under the lock, because DoLog may set the text from any thread that logs.
std::string PlayerEngine::LastError() const {
  std::lock_guard<std::mutex> lock(errorLock);
  return lastErrorMessage;
}

void PlayerEngine::SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(errorLock);
  lastErrorMessage = text;
}

// Runs on the UI thread. The event is raised only while a movie is playing; with Loop on, the
// player then seeks back to the start of the playable range.
void PlayerEngine::OnStateTimer() {
  if (playbackFinished.load() && owner->Playing()) {
    playbackFinished = false;
    if (owner->OnPlaybackFinished) owner->OnPlaybackFinished(owner);
    if (loop.load()) owner->SetPosition(0);
  }
  // Cleared in every case, so a flag set while nothing plays, or set again during
  // OnPlaybackFinished, is dropped rather than reported on the next tick.
  playbackFinished = false;
}

void PlayerEngine::OnKeepAwakeTimer() {
  // Holds the keep-awake while playing and releases it otherwise; CloseMovie also releases it at
  // once instead of waiting up to 30 s.
  if (owner->Playing()) keepAwake.Hold();
  else keepAwake.Release();
}

TAVPlayer::TAVPlayer() : e_(std::make_unique<PlayerEngine>(this)) {
  // The program's URL schemes and capture devices are open to what the player plays.
  protocols::RegisterProtocols();
  devices::RegisterDevices();
  LoadSDL();
  // The end-of-stream packet is allocated once per player and shared by every movie; the queues
  // only pass it on to their consumers.
  e_->eofPkt = avlib::avcodec.av_packet_alloc();
  if (!e_->eofPkt) throw platform::Exception("Fail to alloc memory");
  // Only the data pointer is set; the size stays 0.
  e_->eofPkt->data = const_cast<uint8_t*>(kEofMarker);
  // The keep-awake timer runs for the player's whole life, while the state timer is only
  // configured here and started and stopped by OpenMovie and CloseMovie.
  e_->keepAwakeTimer = std::make_unique<QTimer>();
  e_->keepAwakeTimer->setInterval(kKeepAwakeTimerMs);
  QObject::connect(e_->keepAwakeTimer.get(), &QTimer::timeout, [this] { e_->OnKeepAwakeTimer(); });
  e_->keepAwakeTimer->start();
  e_->stateTimer = std::make_unique<QTimer>();
  e_->stateTimer->setInterval(kStateTimerMs);
  QObject::connect(e_->stateTimer.get(), &QTimer::timeout, [this] { e_->OnStateTimer(); });
  // The SDL entry points are checked before use; when either is absent the device list is empty or
  // holds empty names. Empty names keep each entry at the index SDL gave it, which is what
  // AudioDevice refers to.
  const int devices = sdl.SDL_GetNumAudioDevices ? sdl.SDL_GetNumAudioDevices(0) : 0;
  for (int i = 0; i < devices; ++i) {
    const char* name = sdl.SDL_GetAudioDeviceName ? sdl.SDL_GetAudioDeviceName(i, 0) : nullptr;
    e_->audioDevices.Add(name ? name : "");
  }
}

TAVPlayer::~TAVPlayer() {
  // The keep-awake timer goes first so that it cannot tick while the movie closes.
  e_->keepAwakeTimer.reset();
  try {
    CloseMovie();
  } catch (const std::exception&) {
    // Everything is released even when the mixer refused to let go of its effect.
  }
  // The state timer is destroyed only after CloseMovie, which stops it and may post a call through
  // it.
  e_->stateTimer.reset();
  std::lock_guard<std::mutex> lock(e_->viewsLock);
  e_->views.clear();
  e_->toldSizes.clear();
}

// ---- Settings.

std::string TAVPlayer::InputFormat() const {
  // String settings are read by worker threads at open time, so every access takes settingsLock.
  std::lock_guard<std::mutex> lock(e_->settingsLock);
  return e_->inputFormat;
}
void TAVPlayer::SetInputFormat(const std::string& value) {
  std::lock_guard<std::mutex> lock(e_->settingsLock);
  e_->inputFormat = value;
}
std::string TAVPlayer::VideoFilters() const {
  std::lock_guard<std::mutex> lock(e_->settingsLock);
  return e_->videoFilters;
}
void TAVPlayer::SetVideoFilters(const std::string& value) {
  std::lock_guard<std::mutex> lock(e_->settingsLock);
  // An unchanged value leaves the changed flag alone, so assigning the same filter string does not
  // cause the graph to be rebuilt.
  if (value == e_->videoFilters) return;
  e_->videoFilters = value;
  e_->videoFiltersChanged = true;
}
std::string TAVPlayer::AudioFilters() const {
  std::lock_guard<std::mutex> lock(e_->settingsLock);
  return e_->audioFilters;
}
void TAVPlayer::SetAudioFilters(const std::string& value) {
  std::lock_guard<std::mutex> lock(e_->settingsLock);
  if (value == e_->audioFilters) return;
  e_->audioFilters = value;
  e_->audioFiltersChanged = true;
}
std::string TAVPlayer::VideoDecoderName() const {
  std::lock_guard<std::mutex> lock(e_->settingsLock);
  return e_->videoDecoderName;
}
void TAVPlayer::SetVideoDecoderName(const std::string& value) {
  std::lock_guard<std::mutex> lock(e_->settingsLock);
  e_->videoDecoderName = value;
}

// Scalar settings are atomics and need no lock.
int32_t TAVPlayer::ThreadCount() const { return e_->threadCount.load(); }
void TAVPlayer::SetThreadCount(int32_t value) { e_->threadCount = value; }
bool TAVPlayer::FrameDrop() const { return e_->frameDrop.load(); }
void TAVPlayer::SetFrameDrop(bool value) { e_->frameDrop = value; }
double TAVPlayer::Volume() const { return e_->volume.load(); }
// Values out of range are clamped: 1.5 becomes 1.0 and -0.2 becomes 0.0.
void TAVPlayer::SetVolume(double value) { e_->volume = std::clamp(value, 0.0, 1.0); }
avlib::TAVLogLevel TAVPlayer::LogLevel() const { return static_cast<avlib::TAVLogLevel>(e_->logLevel.load()); }
void TAVPlayer::SetLogLevel(avlib::TAVLogLevel value) { e_->logLevel = value; }
platform::StringList& TAVPlayer::Options() { return e_->options; }
void TAVPlayer::SetOptions(const platform::StringList& lines) { e_->options.Assign(lines); }
platform::Bitmap& TAVPlayer::CoverImage() { return e_->coverImage; }
TAVClock TAVPlayer::ClockType() const { return static_cast<TAVClock>(e_->clockType.load()); }
void TAVPlayer::SetClockType(TAVClock value) { e_->clockType = value; }
bool TAVPlayer::DisableVideo() const { return e_->disableVideo.load(); }
void TAVPlayer::SetDisableVideo(bool value) { e_->disableVideo = value; }
bool TAVPlayer::DisableAudio() const { return e_->disableAudio.load(); }
void TAVPlayer::SetDisableAudio(bool value) { e_->disableAudio = value; }
bool TAVPlayer::DisableSubtitle() const { return e_->disableSubtitle.load(); }
void TAVPlayer::SetDisableSubtitle(bool value) { e_->disableSubtitle = value; }
bool TAVPlayer::RGBMode() const { return e_->rgbMode.load(); }
void TAVPlayer::SetRGBMode(bool value) { e_->rgbMode = value; }
bool TAVPlayer::HardwareAccelerated() const { return e_->hardwareAccelerated.load(); }
void TAVPlayer::SetHardwareAccelerated(bool value) { e_->hardwareAccelerated = value; }
bool TAVPlayer::Loop() const { return e_->loop.load(); }
void TAVPlayer::SetLoop(bool value) { e_->loop = value; }
int32_t TAVPlayer::Timeout() const { return e_->timeout.load(); }
void TAVPlayer::SetTimeout(int32_t value) { e_->timeout = value; }
bool TAVPlayer::ForceYv12() const { return e_->forceYv12.load(); }
void TAVPlayer::SetForceYv12(bool value) { e_->forceYv12 = value; }
int32_t TAVPlayer::AudioDevice() const { return e_->audioDevice.load(); }
void TAVPlayer::SetAudioDevice(int32_t value) { e_->audioDevice = value; }
TAVAudioChannel TAVPlayer::AudioChannel() const { return static_cast<TAVAudioChannel>(e_->audioChannel.load()); }
void TAVPlayer::SetAudioChannel(TAVAudioChannel value) {
  e_->audioChannel = value;
  // Panning is applied at once rather than at the next open.
  e_->ApplyPanning();
}
int64_t TAVPlayer::StartTime() const { return e_->startTime.load(); }
void TAVPlayer::SetStartTime(int64_t value) { e_->startTime = value; }
int64_t TAVPlayer::EndTime() const { return e_->endTime.load(); }
void TAVPlayer::SetEndTime(int64_t value) { e_->endTime = value; }
TAVSeekMode TAVPlayer::SeekMode() const { return static_cast<TAVSeekMode>(e_->seekMode.load()); }
void TAVPlayer::SetSeekMode(TAVSeekMode value) { e_->seekMode = value; }
TAVSeekPositionMode TAVPlayer::SeekPositionMode() const {
  return static_cast<TAVSeekPositionMode>(e_->seekPositionMode.load());
}
void TAVPlayer::SetSeekPositionMode(TAVSeekPositionMode value) { e_->seekPositionMode = value; }

// ---- State.

AVCodecContext* TAVPlayer::VideoCodecCtx() const { return e_->videoCodecCtx.load(); }
AVCodecContext* TAVPlayer::AudioCodecCtx() const { return e_->audioCodecCtx.load(); }
double TAVPlayer::Duration() const { return e_->duration.load(); }
void TAVPlayer::SetDuration(double value) { e_->duration = value; }
// Reported as 0 while no video stream is selected, even if an earlier size is still stored.
int32_t TAVPlayer::VideoWidth() const { return e_->videoStreamIndex.load() < 0 ? 0 : e_->videoWidth.load(); }
int32_t TAVPlayer::VideoHeight() const { return e_->videoStreamIndex.load() < 0 ? 0 : e_->videoHeight.load(); }
bool TAVPlayer::Paused() const { return e_->paused.load(); }
// Also true while the open thread exists, before the workers have set running.
bool TAVPlayer::Playing() const { return e_->running.load() || e_->openThread != nullptr; }
bool TAVPlayer::Infinite() const { return e_->infinite.load(); }
double TAVPlayer::VideoFrameRate() const { return e_->videoFrameRate.load(); }
bool TAVPlayer::FilterChanged() const { return e_->videoFiltersChanged.load() || e_->audioFiltersChanged.load(); }
double TAVPlayer::FPS() const { return e_->fps.load(); }
int64_t TAVPlayer::AudioCallbackTime() const { return e_->audioCallbackTime.load(); }
int32_t TAVPlayer::AudioWriteBufSize() const { return e_->audioWriteBufSize.load(); }
const platform::StringList& TAVPlayer::AudioDevices() const { return e_->audioDevices; }
AVRational TAVPlayer::SAR() const {
  // The aspect ratio is packed into one atomic, numerator in the high 32 bits and denominator in
  // the low 32 bits; for example, 16:11 is stored as (16 << 32) | 11 and read back here.
  const uint64_t sar = e_->sar.load();
  return AVRational{static_cast<int>(static_cast<uint32_t>(sar >> 32)), static_cast<int>(static_cast<uint32_t>(sar))};
}

// ---- Views and the cover (UI thread).

void TAVPlayer::RegisterView(IAVView* AView) {
  if (!AView) return;
  {
    std::lock_guard<std::mutex> lock(e_->viewsLock);
    // The same view may be registered more than once; UnRegisterView removes one occurrence per
    // call.
    e_->views.push_back(AView);
  }
  // Told outside the lock, so the view may register or unregister views.
  const int width = VideoWidth(), height = VideoHeight();
  if (width > 0 && height > 0) {
    // toldSizes keeps one entry per view with the last size it was told, updated in place when the
    // view was already known.
    const int aligned = AlignVideoWidth(width);
    auto& told = e_->toldSizes;
    auto entry = std::find_if(told.begin(), told.end(), [&](const auto& item) { return item.first == AView; });
    if (entry == told.end()) told.push_back({AView, {aligned, height}});
    else entry->second = {aligned, height};
    AView->SetFrameSize(aligned, height);
  }
}

void TAVPlayer::UnRegisterView(IAVView* AView) {
  std::lock_guard<std::mutex> lock(e_->viewsLock);
  auto& views = e_->views;
  const auto found = std::find(views.begin(), views.end(), AView);
  // Unregistering a view that is not registered does nothing.
  if (found == views.end()) return;
  views.erase(found);
  // The told size is forgotten only after the last registration of this view is gone.
  if (std::find(views.begin(), views.end(), AView) == views.end()) {
    auto& told = e_->toldSizes;
    told.erase(std::remove_if(told.begin(), told.end(), [&](const auto& item) { return item.first == AView; }),
               told.end());
  }
}

void TAVPlayer::SetCoverImage(const platform::Bitmap& value) {
  int width, height;
  {
    std::lock_guard<std::mutex> lock(e_->viewsLock);
    // viewsLock guards the cover as well as the views; the size is read inside the lock and passed
    // on to the views outside it.
    e_->coverImage.CopyFrom(value);
    width = e_->coverImage.Width();
    height = e_->coverImage.Height();
  }
  e_->TellViewsSize(width, height);
}

namespace {

// Where the playable range starts, in microseconds.
int64_t RangeStart(const PlayerEngine& e) {
  // Order: the StartTime setting, then the container's start once the container is ready, then 0.
  if (e.startTime.load() != AV_NOPTS_VALUE) return e.startTime.load();
  if (e.containerReady.load() && e.ic->start_time != AV_NOPTS_VALUE) return e.ic->start_time;
  return 0;
}

}  // namespace

double TAVPlayer::Position() const {
  // A negative duration means unbounded, so the position has no upper limit.
  const double limit = e_->duration.load() < 0 ? DBL_MAX : e_->duration.load();
  double clock = e_->GetMasterClock();
  // A clock that is not yet set reads as NaN and counts as 0.
  if (std::isnan(clock)) clock = 0;
  // Example: range start 1.5 s and master clock 11.5 s give 10.0; with a duration of 8 the result
  // is capped at 8.
  const double position = std::min(limit, clock - RangeStart(*e_) / 1000000.0);
  return position > 0 ? position : 0;
}

void TAVPlayer::SetPosition(double value) {
  // Before the container is ready there is nothing to seek in, so the call does nothing.
  if (!e_->containerReady.load()) return;
  double current = Position();
  if (e_->ic->start_time != AV_NOPTS_VALUE && e_->ic->start_time / 1000000.0 > current)
    current = e_->ic->start_time / 1000000.0;
  const double base = RangeStart(*e_) / 1000000.0;
  const double target = value + base;
  current += base;
  // Both values are in microseconds, and the second is the signed distance of the jump. Example:
  // base 0, current 10 s, value 30 gives StreamSeek(30000000, 20000000).
  e_->StreamSeek(static_cast<int64_t>(target * 1000000), static_cast<int64_t>((target - current) * 1000000));
}

// ---- Life cycle.

void TAVPlayer::OpenMovie(const std::string& AMovie, bool Paused, bool Block) {
  // A worker waits for the call the UI thread is in: it cannot be joined
  // from inside it.
  if (e_->notifyDepth > 0)
    throw platform::EAssertionFailed("OpenMovie called from inside a view's call or the player's event");
  // A close queued from inside a call on the previous movie carries the old generation, so it
  // cannot close the movie opened here.
  ++e_->movieGeneration;
  if (Playing()) CloseMovie();
  e_->closed = false;
  // Resets the flags that the previous close or the previous end of playback left set.
  e_->abortRequest = false;
  e_->playbackFinished = false;
  e_->movie = AMovie;
  e_->initPaused = Paused;
  e_->blockOpen = Block;
  if (Block) {
    // The whole open runs on the calling thread and may raise.
    e_->InternalOpen();
  } else {
    // Set first, so nothing is heard before the open thread pauses.
    e_->paused = Paused;
    // The raw engine pointer stays valid because CloseMovie waits for this thread before anything
    // is torn down, and the destructor calls CloseMovie.
    e_->openThread = std::make_unique<platform::Thread>([e = e_.get()] {
      platform::SetThreadName("plv-open");
      e->InternalOpen();
      // Frees SDL's per-thread data before the open thread ends.
      ReleaseSdlThreadData();
    });
    e_->openThread->Start();
  }
  e_->stateTimer->start();
}

void TAVPlayer::CloseMovie() {
  // closed makes repeated calls return at once until the next OpenMovie.
  if (!Playing() || e_->closed.load()) return;
  if (e_->notifyDepth > 0) {
    // From inside a call a worker waits for (a view's, OnVideoDisplay,
    // OnStart, OnConnectionError): no picture is shown any more, and the
    // close itself follows as soon as the UI thread is back in its loop.
    e_->abortRequest = true;
    // The queued call runs on the thread of the state timer, the UI thread, once the current call
    // has returned.
    QMetaObject::invokeMethod(
        e_->stateTimer.get(),
        [this, generation = e_->movieGeneration] {
          // Skipped when another movie has been opened in the meantime.
          if (generation == e_->movieGeneration) CloseMovie();
        },
        Qt::QueuedConnection);
    return;
  }
  e_->closed = true;
  // Messages logged during teardown on this thread reach this player.
  ThreadLoggerScope loggerScope(*e_);
  // Ends the loops of the workers and any blocking media call.
  e_->abortRequest = true;
  // The open thread goes first: it may still be creating the other threads.
  if (e_->openThread) {
    e_->openThread->WaitFor();
    e_->openThread.reset();
  }
  // Stopped before teardown, so no end of playback is reported for a movie being closed.
  e_->stateTimer->stop();
  e_->keepAwake.Release();
  e_->Teardown();
}

void TAVPlayer::Pause() {
  if (e_->paused.load()) return;
  // Clearing step afterwards ends any frame stepping in progress.
  e_->TogglePause();
  e_->step = 0;
}

void TAVPlayer::Play() {
  if (!e_->paused.load()) return;
  e_->TogglePause();
  e_->step = 0;
}

void TAVPlayer::StepForward() {
  if (e_->paused.load()) e_->TogglePause();
  // Bit 2 asks the video side and bit 1 the audio side for one step; a movie with both streams ORs
  // in 3, and fetch_or keeps steps that are already pending.
  int mask = 0;
  if (e_->hasVideo.load()) mask |= 2;
  if (e_->hasAudio.load()) mask |= 1;
  e_->step.fetch_or(mask);
}

// Only sets the flag; OnStateTimer reports it on its next tick if a movie is still playing.
void TAVPlayer::MarkPlaybackFinished() { e_->playbackFinished = true; }

// ---- Logging.

void TAVPlayer::DoLog(int level, const std::string& text) {
  // In the media library's scale lower numbers are more severe, so error, fatal and panic messages
  // become LastError. OnLog runs on the thread that logged.
  if (level <= AV_LOG_ERROR) e_->SetLastError(text);
  if (OnLog) OnLog(this, level, text);
}

// Maps the stored setting to the library's numeric level.
int TAVPlayer::GetAVLogLevel() { return avlib::AVLogLevelValue(e_->logLevel.load()); }

}  // namespace player
