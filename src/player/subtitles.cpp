// Subtitles: not decoded yet; the subtitle streams are listed but never opened.
#include "player/engine.h"

namespace player {

bool PlayerEngine::OpenSubtitleStream() {
  subtitleStreamChanged = false;
  return false;
}

void PlayerEngine::CloseSubtitleStream() {}

void PlayerEngine::ChangeSubtitleStream() {
  subtitleStreamChanged = false;
  subtitleStreamIndex = -1;
}

void PlayerEngine::SubtitleThreadBody() {}

void PlayerEngine::ExpireSubtitles() {}

void PlayerEngine::PresentSubtitle(TVideoFrame*) {}

}  // namespace player
