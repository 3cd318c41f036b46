// The refresh thread: decides a few milliseconds at a time which queued
// picture is due by the master clock, drops pictures that are too late, ends
// single steps, and hands each picture once to the views on the UI thread
// (a waited call, made only when there is a picture or a cover to hand over).
// Movies without video show the cover image instead.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "player/engine.h"
#include "player/video_rules.h"

namespace player {

namespace {
constexpr auto kVideoPeriod = std::chrono::milliseconds(5);
constexpr auto kAudioOnlyPeriod = std::chrono::milliseconds(20);
constexpr auto kCoverPause = std::chrono::milliseconds(100);
constexpr double kSyncThresholdMin = 0.04;   // seconds
constexpr double kSyncThresholdMax = 0.1;
constexpr double kFrameDupThreshold = 0.1;   // pictures longer than this catch up at once
constexpr double kFrameTimerLag = 0.1;       // beyond this the frame timer jumps to now
constexpr double kInBandGain = 0.5;          // share of a small offset corrected per picture

PictureTiming TimingOf(const TVideoFrame* vp) { return {vp->pts, vp->duration, vp->serial}; }

// The filters' generation a picture was made with (QueuePicture tags it).
intptr_t GenerationOf(const TVideoFrame* vp) { return reinterpret_cast<intptr_t>(vp->frame->opaque); }

}  // namespace

// ---- The rules.

double FrameDuration(const PictureTiming& vp, const PictureTiming& next, double maxFrameDuration) {
  if (vp.serial != next.serial) return 0.0;
  const double duration = next.pts - vp.pts;
  if (std::isnan(duration) || duration <= 0 || duration > maxFrameDuration) return vp.duration;
  return duration;
}

double ComputeTargetDelay(double delay, double diff, bool videoIsMaster, double maxFrameDuration) {
  if (videoIsMaster) return delay;
  // Skip or repeat pictures: the threshold lies between 40 and 100 ms.
  const double threshold = std::max(kSyncThresholdMin, std::min(kSyncThresholdMax, delay));
  if (!std::isnan(diff) && std::fabs(diff) < maxFrameDuration) {
    if (diff <= -threshold) delay = std::max(0.0, delay + diff);
    else if (diff >= threshold && delay > kFrameDupThreshold) delay = delay + diff;
    else if (diff >= threshold) delay = 2 * delay;
    // Within the threshold pictures close half of the gap each time, so an
    // offset left from the start (or the sound card's drift) does not stay.
    else delay = std::max(0.0, delay + diff * kInBandGain);
  }
  return delay;
}

// ---- The engine.

double PlayerEngine::FrameDuration(const TVideoFrame* vp, const TVideoFrame* next) const {
  return player::FrameDuration(TimingOf(vp), TimingOf(next), maxFrameDuration);
}

double PlayerEngine::ComputeTargetDelay(double delay) const {
  const bool videoIsMaster = GetMasterSyncType() == 1;
  const double diff = videoIsMaster ? 0.0 : GetClock(vidclk) - GetMasterClock();
  return player::ComputeTargetDelay(delay, diff, videoIsMaster, maxFrameDuration);
}

void PlayerEngine::UpdateVideoPts(double pts, int serial) {
  SetClock(vidclk, pts, serial);
  SyncClockToSlave(extclk, vidclk);
}

void PlayerEngine::RefreshThreadBody() {
  platform::SetThreadName("plv-refresh");
  ThreadLoggerScope loggerScope(*this);
  try {
    while (!abortRequest.load()) {
      if (!paused.load()) VideoRefresh();
      std::this_thread::sleep_for(hasAudio.load() && !hasVideo.load() ? kAudioOnlyPeriod : kVideoPeriod);
    }
  } catch (const std::exception& e) {
    // A view or an OnVideoDisplay handler raised: no picture is shown any more.
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "The display stops: %s\n", e.what());
  }
}

void PlayerEngine::VideoRefresh() {
  if (!paused.load() && GetMasterSyncType() == 2 && isRealTime) CheckExternalClockSpeed();
  if (!hasVideo.load()) {
    if (hasAudio.load()) CoverDisplay();
    return;
  }

  while (pictq->nb_remaining() > 0) {
    TVideoFrame* lastvp = pictq->peek_last();
    TVideoFrame* vp = pictq->peek();
    if (vp->serial != videoQ->Serial()) {
      vp->bmp = nullptr;  // stale after a seek: never shown
      pictq->next();
      continue;
    }
    if (GenerationOf(vp) < pictureGeneration.load()) {
      // Made with filters that have been replaced (FlushPictures).
      vp->bmp = nullptr;
      pictq->next();
      frameTimer = NowSeconds();
      continue;
    }
    if (lastvp->serial != vp->serial) frameTimer = NowSeconds();
    if (paused.load()) break;

    const double delay = ComputeTargetDelay(FrameDuration(lastvp, vp));
    const double time = NowSeconds();
    if (time < frameTimer.load() + delay) return;  // not due yet
    double timer = frameTimer.load() + delay;
    if (delay > 0 && time - timer > kFrameTimerLag) timer = time;
    frameTimer = timer;
    if (!std::isnan(vp->pts)) UpdateVideoPts(vp->pts, vp->serial);

    if (pictq->nb_remaining() > 1) {
      const TVideoFrame* next = pictq->peek_next();
      const double duration = FrameDuration(vp, next);
      if (!(step.load() & 2) && frameDrop.load() && time > timer + duration) {
        vp->bmp = nullptr;  // too late: dropped
        pictq->next();
        continue;
      }
    }
    if (subtitleStreamIndex.load() >= 0) ExpireSubtitles();
    pictq->next();  // vp is the picture on screen now
    if (step.load() != 0 && !paused.load()) {
      StepDone(true);
      if (step.load() == 0) TogglePause();
    }
    break;
  }

  if (pictq->rindex_shown) VideoDisplay();

  // A movie without sound ends once its last picture has been shown.
  const int serial = videoQ->Serial();
  if (videoEndSerial.load() == serial && videoDrainedSerial.load() == serial && pictq->nb_remaining() == 0) {
    videoEndSerial = -1;
    owner->MarkPlaybackFinished();
  }
}

void PlayerEngine::VideoDisplay() {
  TVideoFrame* lastvp = pictq->peek_last();
  PresentSubtitle(lastvp);
  AVFrame* picture = lastvp->bmp;
  if (!picture) return;
  if (picture->buf[0] && picture->width == lastvp->width && picture->height == lastvp->height) {
    const int width = lastvp->width, height = lastvp->height;
    platform::Synchronize([&] { NotifyViews(picture, width, height); });
  }
  // Every picture goes to the views once.
  lastvp->bmp = nullptr;
  if (picture == lastvp->frame) avlib::avutil.av_frame_unref(picture);
  else avlib::avutil.av_frame_free(&picture);
}

void PlayerEngine::CoverDisplay() {
  {
    std::lock_guard<std::mutex> lock(viewsLock);
    if (coverImage.Width() <= 0 || coverImage.Height() <= 0) return;
  }
  platform::Synchronize([this] {
    if (abortRequest.load()) return;
    int width = 0, height = 0;
    {
      // A copy of the cover, in a frame whose rows hold AlignVideoWidth(width)
      // pixels like every picture views get.
      std::lock_guard<std::mutex> lock(viewsLock);
      width = coverImage.Width();
      height = coverImage.Height();
      if (width <= 0 || height <= 0) return;
      // A fresh buffer each time: nothing a view kept of the last one changes.
      if (!coverFrame && !(coverFrame = avlib::avutil.av_frame_alloc())) return;
      avlib::avutil.av_frame_unref(coverFrame);
      coverFrame->format = AV_PIX_FMT_BGRA;
      coverFrame->width = width;
      coverFrame->height = height;
      if (avlib::avutil.av_frame_get_buffer(coverFrame, 64) < 0) {
        avlib::avutil.av_frame_unref(coverFrame);
        return;
      }
      platform::Bitmap::MapData map;
      if (!coverImage.Map(platform::Bitmap::MapAccess::Read, map)) return;
      avlib::CopyBgraRows(coverFrame->data[0], coverFrame->linesize[0], map.data, map.pitch, width, height);
      coverImage.Unmap();
    }
    NotifyViews(coverFrame, width, height);
  });
  for (auto waited = std::chrono::milliseconds(0); waited < kCoverPause && !abortRequest.load();
       waited += std::chrono::milliseconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void PlayerEngine::ForEachRegisteredView(const std::function<void(IAVView*, std::pair<int, int>&)>& call) {
  WaitedCallScope inside(notifyDepth);
  std::vector<IAVView*> snapshot;
  {
    std::lock_guard<std::mutex> lock(viewsLock);
    snapshot = views;
  }
  for (IAVView* view : snapshot) {
    {
      // A view that an earlier call unregistered is not called.
      std::lock_guard<std::mutex> lock(viewsLock);
      if (std::find(views.begin(), views.end(), view) == views.end()) continue;
    }
    auto told = std::find_if(toldSizes.begin(), toldSizes.end(), [&](const auto& entry) { return entry.first == view; });
    if (told == toldSizes.end()) told = toldSizes.insert(toldSizes.end(), {view, {0, 0}});
    call(view, told->second);
  }
}

void PlayerEngine::TellViewsSize(int width, int height) {
  ForEachRegisteredView([&](IAVView* view, std::pair<int, int>& told) {
    view->SetFrameSize(width, height);
    told = {width, height};
  });
}

void PlayerEngine::NotifyViews(AVFrame* picture, int width, int height) {
  if (abortRequest.load()) return;
  ForEachRegisteredView([&](IAVView* view, std::pair<int, int>& told) {
    if (abortRequest.load()) return;  // the movie is closing: no more pictures
    if (told != std::make_pair(width, height)) {
      told = {width, height};
      view->SetFrameSize(width, height);
      view->Clear(kViewClearColor);
    }
    view->ShowFrame(picture);
  });
  if (abortRequest.load()) return;
  if (owner->OnVideoDisplay) owner->OnVideoDisplay(owner, picture);

  // Pictures shown per second since the first one.
  const int64_t now = avlib::avutil.av_gettime_relative();
  if (frameNumber == 0) fpsTime = now;
  ++frameNumber;
  int64_t seconds = (now - fpsTime) / 1000000;
  if (seconds == 0) seconds = 1;
  fps = static_cast<double>(frameNumber) / static_cast<double>(seconds);
}

}  // namespace player
