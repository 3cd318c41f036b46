// The master clock, audio following a non-audio master, the external clock's
// speed for real-time sources, pausing and single steps.
#include <algorithm>
#include <cmath>

#include "player/engine.h"

namespace player {

namespace {
constexpr double kNoSyncThreshold = 10.0;  // seconds: beyond this, no correction is tried
constexpr int kAverageFrames = 20;
constexpr int kMaxCorrectionPercent = 10;
constexpr int kExternalClockMinFrames = 2;
constexpr int kExternalClockMaxFrames = 10;
constexpr double kExternalClockSpeedMin = 0.900;
constexpr double kExternalClockSpeedMax = 1.010;
constexpr double kExternalClockSpeedStep = 0.001;
}  // namespace

int PlayerEngine::GetMasterSyncType() const {
  // 0 means audio master, 1 video, 2 external. A video master without video falls back to audio;
  // an audio master without audio falls back to external.
  switch (clockType.load()) {
    case clVideo: return hasVideo.load() ? 1 : 0;
    case clAudio: return hasAudio.load() ? 0 : 2;
    default: return 2;
  }
}

double PlayerEngine::GetMasterClock() const {
  switch (GetMasterSyncType()) {
    case 0: return GetClock(audclk);
    case 1: return GetClock(vidclk);
    default: return GetClock(extclk);
  }
}

void PlayerEngine::CheckExternalClockSpeed() {
  const bool video = hasVideo.load();
  const bool audio = hasAudio.load();
  const int videoPackets = videoQ ? videoQ->NbPackets() : 0;
  const int audioPackets = audioQ ? audioQ->NbPackets() : 0;
  const double speed = ClockSpeed(extclk);
  // A queue at or under 2 packets slows the external clock by 0.001, down to 0.900. Over 10
  // packets speeds it up to 1.010. Otherwise it drifts back toward 1.0.
  if ((video && videoPackets <= kExternalClockMinFrames) || (audio && audioPackets <= kExternalClockMinFrames)) {
    SetClockSpeed(extclk, std::max(kExternalClockSpeedMin, speed - kExternalClockSpeedStep));
  } else if ((video && videoPackets > kExternalClockMaxFrames) ||
             (audio && audioPackets > kExternalClockMaxFrames)) {
    SetClockSpeed(extclk, std::min(kExternalClockSpeedMax, speed + kExternalClockSpeedStep));
  } else if (speed != 1.0) {
    // This moves one step toward 1.0. Example: 0.95 → (0.05/0.05) = +1 → 0.951; 1.005 → −1 →
    // 1.004.
    SetClockSpeed(extclk, speed + kExternalClockSpeedStep * (1.0 - speed) / std::fabs(1.0 - speed));
  }
}

int PlayerEngine::SynchronizeAudio(int nb_samples) {
  // When audio is the master, the sample count is never changed.
  if (GetMasterSyncType() == 0) return nb_samples;
  const double diff = GetClock(audclk) - GetMasterClock();
  // A NaN or a gap of 10 s or more resets the averaging and gives up on correcting.
  if (std::isnan(diff) || std::fabs(diff) >= kNoSyncThreshold) {
    audioDiffAvgCount = 0;
    audioDiffCum = 0;
    return nb_samples;
  }
  // This is a geometric weighted sum of the differences. Multiplying by (1 − coef) below turns it
  // into an average, since the weights sum to 1/(1 − coef).
  audioDiffCum = diff + audioDiffAvgCoef * audioDiffCum;
  // The first 20 measurements only fill the average.
  if (audioDiffAvgCount < kAverageFrames) {
    ++audioDiffAvgCount;
    return nb_samples;
  }
  const double avg = audioDiffCum * (1.0 - audioDiffAvgCoef);
  if (std::fabs(avg) < audioDiffThreshold) return nb_samples;
  // The source rate is preferred; the target rate is used when the source has none.
  const int rate = audioSrc.freq > 0 ? audioSrc.freq : audioTgt.freq;
  const int wanted = nb_samples + static_cast<int>(diff * rate);
  const int lowest = nb_samples * (100 - kMaxCorrectionPercent) / 100;
  const int highest = nb_samples * (100 + kMaxCorrectionPercent) / 100;
  // Example: 1024 samples, 48000 Hz, diff 0.005 → wanted 1264. It is clamped to [921, 1126], so
  // the result is 1126.
  return std::clamp(wanted, lowest, highest);
}

void PlayerEngine::TogglePause() {
  if (paused.load()) {
    // On resume, frameTimer moves forward by the time since the video clock was last set, so
    // paused time is not counted as late.
    frameTimer = frameTimer.load() + NowSeconds() - ClockLastUpdated(vidclk);
    if (readPauseReturn.load() != AVERROR(ENOSYS)) SetClockPaused(vidclk, false);
    // Re-setting the video clock to its own value restamps its last update to now.
    SetClock(vidclk, GetClock(vidclk), ClockSerial(vidclk));
  }
  // The external clock is re-based on both pause and resume.
  SetClock(extclk, GetClock(extclk), ClockSerial(extclk));
  const bool nowPaused = !paused.load();
  paused = nowPaused;
  SetClockPaused(audclk, nowPaused);
  SetClockPaused(vidclk, nowPaused);
  SetClockPaused(extclk, nowPaused);
}

void PlayerEngine::StepDone(bool isVideo) {
  // Without an audio stream nothing else would clear the audio mark.
  const int clear = isVideo ? (hasAudio.load() ? 2 : 3) : 1;
  step.fetch_and(~clear);
}

}  // namespace player
