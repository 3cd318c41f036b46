// Subtitles: opening and closing the selected subtitle stream, switching it
// while playing, the subtitle decoding thread that fills subpq, and, on the
// refresh thread, dropping subtitles that are over and presenting the one due
// for the picture on screen (text to OnSubtitle, bitmaps blended into the
// picture). Subtitles are only opened while a video stream is open.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "player/engine.h"
#include "player/subtitle_blend.h"

namespace player {

namespace {

// Start or end display time of a subtitle, in milliseconds, as seconds.
double Seconds(uint32_t milliseconds) { return milliseconds / 1000.0; }

std::string TextOrEmpty(const char* text) { return text ? text : std::string(); }

}  // namespace

bool PlayerEngine::OpenSubtitleStream() {
  subtitleStreamChanged = false;
  const int no = GetSubtitleStreamNo();
  if (no < 0 || no >= static_cast<int>(ic->nb_streams)) return false;
  AVStream* stream = ic->streams[no];
  AVCodecContext* avctx = OpenDecoderContext(stream, nullptr);
  if (!avctx) return false;
  stream->discard = AVDISCARD_DEFAULT;
  // The decoder owns the context from here, also when it fails to allocate.
  subdec = std::make_unique<TDecoder>(nullptr, avctx, subtitleQ.get(), &continueReadThread);
  subtitleStream = stream;
  // Created suspended; the read thread starts it.
  subdec->start(std::make_unique<platform::Thread>([this] { SubtitleThreadBody(); }));
  hasSubtitle = true;
  return true;
}

void PlayerEngine::CloseSubtitleStream() {
  // What is open is closed, whatever the index says: the setter may already
  // have changed it.
  if (!subdec) return;
  hasSubtitle = false;
  subtitleQ->Abort();
  subdec->abort(subpq.get());
  {
    // The thread has ended: nothing is pushed any more.
    std::lock_guard<std::mutex> lock(subpqReaderLock);
    while (subpq->nb_remaining() > 0) subpq->next();
  }
  subdec.reset();
  if (subtitleStream) subtitleStream->discard = AVDISCARD_ALL;
  subtitleStream = nullptr;
  subtitleStreamIndex = -1;
}

// Closes the current subtitle stream and opens the newly selected one. The
// kind stays without a stream when the new index is -1 or no video stream is
// open; a stream that fails to open is dropped from the list. The reading
// runs ahead of what is shown (subtitle queues seldom hold enough packets to
// stop it), so the new stream's packets up to there have gone by unrouted:
// playback seeks back to a key frame at or before the time shown, and they
// are read again.
void PlayerEngine::ChangeSubtitleStream() {
  // Cleared first, so a change made meanwhile is served at the next pass.
  subtitleStreamChanged = false;
  const int wanted = subtitleStreamIndex.load();
  CloseSubtitleStream();
  if (wanted >= 0 && hasVideo.load()) {
    subtitleStreamIndex = wanted;
    bool opened = false;
    try {
      opened = OpenSubtitleStream();
    } catch (const platform::Exception& e) {
      avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "%s\n", e.what());
    }
    if (opened) {
      // A small backward move: the seek's range ends just after the target.
      constexpr int64_t kBackUs = 1000;
      if (const double shown = GetMasterClock(); !std::isnan(shown))
        StreamSeek(static_cast<int64_t>(shown * 1000000), -kBackUs);
      subdec->StartThread();
    } else {
      DropSelected(subtitleIdxList, subtitleStreamIndex);
    }
  } else {
    subtitleStreamIndex = -1;
  }
  LoadMetadata();
}

void PlayerEngine::SubtitleThreadBody() {
  platform::SetThreadName("plv-sub-dec");
  ThreadLoggerScope loggerScope(*this);
  try {
    for (;;) {
      TVideoFrame* sp = subpq->peek_writable();
      if (!sp) break;
      const int got = subdec->decode_frame(nullptr, &sp->sub);
      if (got < 0) break;
      if (got == 0) continue;
      sp->pts = sp->sub.pts != AV_NOPTS_VALUE ? sp->sub.pts / 1000000.0 : 0;
      sp->serial = subdec->pkt_serial;
      sp->width = subdec->avctx->width;
      sp->height = subdec->avctx->height;
      subpq->push();
    }
  } catch (const std::exception& e) {
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "%s\n", e.what());
  }
}

void PlayerEngine::ExpireSubtitles() {
  if (!hasSubtitle.load()) return;
  double videoPts;
  {
    std::lock_guard<std::mutex> lock(vidclk.lock);
    videoPts = vidclk.pts;
  }
  std::lock_guard<std::mutex> lock(subpqReaderLock);
  while (subpq->nb_remaining() > 0) {
    const TVideoFrame* sp = subpq->peek();
    const TVideoFrame* sp2 = subpq->nb_remaining() > 1 ? subpq->peek_next() : nullptr;
    const bool stale = sp->serial != subtitleQ->Serial();
    const bool over = videoPts > sp->pts + Seconds(sp->sub.end_display_time);
    const bool followed = sp2 && videoPts > sp2->pts + Seconds(sp2->sub.start_display_time);
    if (!stale && !over && !followed) break;
    subpq->next();
  }
}

void PlayerEngine::PresentSubtitle(TVideoFrame* lastvp) {
  if (!lastvp || !hasSubtitle.load()) return;
  std::vector<std::pair<std::string, std::string>> texts;
  {
    std::lock_guard<std::mutex> lock(subpqReaderLock);
    if (subpq->nb_remaining() <= 0) return;
    const TVideoFrame* sp = subpq->peek();
    // A subtitle of a stream closed or sought away from is never shown.
    if (sp->serial != subtitleQ->Serial()) return;
    if (!(lastvp->pts >= sp->pts + Seconds(sp->sub.start_display_time))) return;
    for (unsigned i = 0; i < sp->sub.num_rects; ++i) {
      const AVSubtitleRect* rect = sp->sub.rects[i];
      if (!rect) continue;
      if (sp->sub.format != 0) {
        texts.emplace_back(TextOrEmpty(rect->text), TextOrEmpty(rect->ass));
      } else if (rect->type == SUBTITLE_BITMAP && lastvp->bmp) {
        // Only a picture not yet handed to the views is blended, so each is blended once.
        BlendSubtitleRect(lastvp->bmp, lastvp->width, lastvp->height, *rect);
      }
    }
  }
  // The handler runs outside the lock: it is the host's code.
  for (const auto& [text, ass] : texts)
    if (owner->OnSubtitle) owner->OnSubtitle(owner, text, ass);
}

}  // namespace player
