// The read thread: the only reader of the container after the open. It serves
// pause and seek requests and stream changes, keeps the packet queues fed
// while they need more, and signals the end of the input.
#include <climits>
#include <cstring>
#include <thread>

#include "player/engine.h"
#include "player/sdl_api.h"

namespace player {

namespace {
constexpr int kMaxQueueBytes = 15 * 1024 * 1024;
constexpr int kMinFrames = 5;  // a stream's queue below this many packets asks for more
constexpr auto kWait = std::chrono::milliseconds(10);
constexpr auto kIdleWait = std::chrono::milliseconds(100);
constexpr int64_t kIcyPollUs = 250000;  // how often radio metadata is copied for the getters
enum LastPacket { kNone = 0, kAudio = 1, kVideo = 2 };
}  // namespace

void PlayerEngine::StreamSeek(int64_t pos, int64_t rel) {
  if (seekReq.load()) return;
  seekPos = pos;
  seekRel = rel;
  seekReq = true;
  continueReadThread.notify_one();
}

void PlayerEngine::WaitForReadThreadWake() {
  std::unique_lock<std::mutex> lock(continueReadLock);
  continueReadThread.wait_for(lock, kWait);
}

void PlayerEngine::PutEofMarker(int& lastPktType) {
  AVPacket* marker = avlib::avcodec.av_packet_alloc();
  if (!marker) return;
  marker->data = const_cast<uint8_t*>(kEofMarker);
  marker->size = 0;
  const bool video = hasVideo.load();
  const bool audio = hasAudio.load();
  if (video && audio) {
    (lastPktType == kVideo ? videoQ : audioQ)->Put(marker);
    lastPktType = kNone;
  } else if (video) {
    videoQ->Put(marker);
  } else if (audio) {
    audioQ->Put(marker);
  }
  avlib::avcodec.av_packet_free(&marker);
}

// Closes the current audio stream and opens the newly selected one, if any;
// the kind stays without a stream when the new index is -1. The mixer plays
// silence while the change flag is raised.
void PlayerEngine::ChangeAudioStream() {
  const int wanted = audioStreamIndex.load();
  audioQ->Abort();
  try {
    CloseAudioStream();
  } catch (const platform::Exception& e) {
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "%s\n", e.what());
  }
  audioStreamIndex = wanted;
  if (wanted >= 0) {
    if (OpenAudioStream()) auddec->StartThread();
    else DropSelected(audioIdxList, audioStreamIndex);
  }
  audioStreamChanged = false;
  LoadMetadata();
}

void PlayerEngine::ReadThreadBody() {
  platform::SetThreadName("plv-read");
  ThreadLoggerScope loggerScope(*this);
  AVPacket* pkt = avlib::avcodec.av_packet_alloc();
  bool readerEof = false;
  bool lastPktInRange = false;
  int lastPktType = kNone;
  int infiniteBuffer = isRealTime ? 1 : -1;
  if (viddec) viddec->StartThread();
  if (auddec) auddec->StartThread();
  if (subdec) subdec->StartThread();

  try {
    while (pkt && !abortRequest.load()) {
      const bool pausedNow = paused.load();
      if (pausedNow != lastPaused) {
        lastPaused = pausedNow;
        if (pausedNow) readPauseReturn = avlib::avformat.av_read_pause(ic);
        else avlib::avformat.av_read_play(ic);
      }
      if (pausedNow && ((ic->iformat && std::strcmp(ic->iformat->name, "rtsp") == 0) ||
                        (ic->pb && movie.rfind("mmsh:", 0) == 0))) {
        std::this_thread::sleep_for(kWait);
        continue;
      }
      if (seekReq.load()) {
        const int64_t target = seekPos.load();
        const int64_t rel = seekRel.load();
        int64_t seekMin = rel > 0 ? target - rel + 2 : INT64_MIN;
        int64_t seekMax = rel < 0 ? target - rel - 2 : ic->duration;
        if (seekPositionMode.load() == spForwardRequest) seekMin = target;
        else if (seekPositionMode.load() == spBackwardRequest) seekMax = target;
        // A container without a duration gives no upper bound.
        if (seekMax == AV_NOPTS_VALUE) seekMax = INT64_MAX;
        const int flags = seekMode.load() == smAnyFrame ? AVSEEK_FLAG_ANY : 0;
        if (avlib::avformat.avformat_seek_file(ic, -1, seekMin, target, seekMax, flags) >= 0) {
          if (hasAudio.load()) audioQ->Flush();
          if (subtitleStream) subtitleQ->Flush();
          if (videoStream) videoQ->Flush();
          SetClock(extclk, target / 1000000.0, 0);
        } else {
          avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "%s: error while seeking\n", movie.c_str());
        }
        seekReq = false;
        queueAttachmentsReq = true;
        readerEof = false;
        if (paused.load()) owner->StepForward();
      }

      // The attached picture (the cover art of an MP3, say) is the video
      // stream's only picture: queued once, then drained.
      if (queueAttachmentsReq.load()) {
        if (videoStream && (videoStream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
          if (avlib::avcodec.av_packet_ref(pkt, &videoStream->attached_pic) < 0)
            throw platform::Exception("Failed to copy attached picture");
          videoQ->Put(pkt);
          videoQ->put_nullpacket(pkt, videoStream->index);
        }
        queueAttachmentsReq = false;
      }

      // Stream changes are served before the fill test, so they happen also
      // while paused with full queues.
      if (videoStreamChanged.load()) ChangeVideoStream();
      if (audioStreamChanged.load()) ChangeAudioStream();
      if (subtitleStreamChanged.load()) ChangeSubtitleStream();

      const bool audioWants = audioQ->NbPackets() <= kMinFrames && hasAudio.load() && !audioQ->AbortRequest();
      const bool videoWants = videoQ->NbPackets() <= kMinFrames && videoStream && !videoQ->AbortRequest() &&
                              !(videoStream->disposition & AV_DISPOSITION_ATTACHED_PIC);
      const bool subtitleWants = subtitleQ->NbPackets() <= kMinFrames && subtitleStream && !subtitleQ->AbortRequest();
      const bool totalFull = audioQ->Size() + videoQ->Size() + subtitleQ->Size() > kMaxQueueBytes;
      // With no stream selected nothing is read: a stream selected later
      // starts where reading stopped.
      if ((infiniteBuffer < 1 && totalFull) || (!audioWants && !videoWants && !subtitleWants)) {
        WaitForReadThreadWake();
        continue;
      }

      readTime = avlib::avutil.av_gettime_relative();
      const int ret = avlib::avformat.av_read_frame(ic, pkt);
      readTime = 0;
      if (ret < 0) {
        if (!readerEof && (timeouted.load() || ret == AVERROR_EOF || (ic->pb && avlib::avformat.avio_feof(ic->pb)))) {
          readerEof = true;
          PutEofMarker(lastPktType);
        }
        if (ic->pb && ic->pb->error) break;
        if (readerEof) {
          if (hasVideo.load()) videoQ->put_nullpacket(pkt, GetVideoStreamNo());
          audioQ->put_nullpacket(pkt, GetAudioStreamNo());
          subtitleQ->put_nullpacket(pkt, GetSubtitleStreamNo());
          std::this_thread::sleep_for(kWait);
          if (abortRequest.load()) break;
        } else {
          WaitForReadThreadWake();
        }
        continue;
      }
      readerEof = false;
      timeouted = false;
      if (const int64_t now = avlib::avutil.av_gettime_relative(); now - icyPolled >= kIcyPollUs) {
        icyPolled = now;
        CopyIcyData();
      }

      const AVStream* st = ic->streams[pkt->stream_index];
      const int64_t start = startTime.load() == AV_NOPTS_VALUE ? 0 : startTime.load();
      const int64_t streamStart = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
      const int64_t ts = pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
      const bool inRange = endTime.load() == AV_NOPTS_VALUE ||
                           (ts - streamStart) * av_q2d(st->time_base) - start / 1000000.0 <= duration.load();
      if (!inRange && lastPktInRange) PutEofMarker(lastPktType);
      lastPktInRange = inRange;
      if (inRange && hasAudio.load() && pkt->stream_index == GetAudioStreamNo()) {
        audioQ->Put(pkt);
        lastPktType = kAudio;
      } else if (inRange && videoStream && pkt->stream_index == videoStream->index &&
                 !(videoStream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        videoQ->Put(pkt);
        lastPktType = kVideo;
      } else if (inRange && subtitleStream && pkt->stream_index == subtitleStream->index) {
        subtitleQ->Put(pkt);
      } else {
        avlib::avcodec.av_packet_unref(pkt);
      }
    }
  } catch (const std::exception& e) {
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "%s\n", e.what());
  }
  avlib::avcodec.av_packet_free(&pkt);
  ReleaseSdlThreadData();  // stream changes open and close mixer channels here
  // The thread object lives until CloseMovie waits for it.
  while (!abortRequest.load()) std::this_thread::sleep_for(kIdleWait);
}

}  // namespace player
