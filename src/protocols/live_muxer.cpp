// The "live" output format and the muxer that keeps its packets for the host.
#include <chrono>

#include "protocols/protocols.h"
#include "protocols/schemes.h"

namespace protocols {

namespace {

using avlib::avcodec;
using avlib::avutil;

// How often a producer waiting for room asks its output whether to stop.
constexpr auto kInterruptPoll = std::chrono::milliseconds(20);

// `value` in `timeBase` as whole microseconds, cut toward zero; exact integer
// arithmetic, so 90000 in 1/90000 gives 1000000 and never 999999. An unset
// time stays unset.
int64_t Microseconds(int64_t value, AVRational timeBase) {
  return avutil.av_rescale_q_rnd(value, timeBase, AVRational{1, 1000000},
                                 static_cast<AVRounding>(AV_ROUND_ZERO | AV_ROUND_PASS_MINMAX));
}

bool Asked(const AVIOInterruptCB* interrupt) { return interrupt->callback(interrupt->opaque) != 0; }

// Called by the media library for every packet muxed into a "live" output.
int WriteLivePacket(AVFormatContext* s, AVPacket* pkt) {
  if (pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= s->nb_streams) return 0;
  const AVStream* stream = s->streams[pkt->stream_index];
  const AVMediaType type = stream->codecpar->codec_type;
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return 0;
  pkt->duration = Microseconds(pkt->duration, stream->time_base);
  pkt->pts = Microseconds(pkt->pts, stream->time_base);
  // The tool library gives the program's own outputs its stop request here.
  return LiveMuxerInstance().AddPacket(type == AVMEDIA_TYPE_VIDEO, pkt, &s->interrupt_callback);
}

}  // namespace

// The fields not named are zero; this compiler warns about each of them all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const AVOutputFormat kLiveFormat = {.name = "live",
                                    .audio_codec = AV_CODEC_ID_PCM_S16LE,
                                    .video_codec = AV_CODEC_ID_H264,
                                    .flags = AVFMT_NOFILE | AVFMT_NOTIMESTAMPS | AVFMT_VARIABLE_FPS,
                                    .write_packet = WriteLivePacket};
#pragma GCC diagnostic pop

TLiveMuxer::TLiveMuxer() = default;

TLiveMuxer::~TLiveMuxer() { Clear(); }

int TLiveMuxer::AddPacket(bool video, AVPacket* pkt, const AVIOInterruptCB* interrupt) {
  if (!pkt || !Active()) return 0;
  if (video && pkt->size < kStartCodeSize) {
    avutil.av_log(nullptr, AV_LOG_WARNING, "live: a video packet of %d bytes has no start code; dropped\n",
                  pkt->size);
    return 0;
  }
  std::unique_lock lock(FMutex);
  PacketList& list = ListOf(video);
  const int32_t limit = video ? MaxVideoPacket() : MaxAudioPacket();
  if (static_cast<int64_t>(list.packets.size()) >= limit) {
    WaitForRoom(lock, list, interrupt);
    if (!Active()) return 0;
  }
  AVPacket* copy = avcodec.av_packet_clone(pkt);
  if (!copy) return AVERROR(ENOMEM);
  list.packets.push_back(copy);
  FAdded.notify_all();
  DoFrame(video, pkt);
  return 0;
}

void TLiveMuxer::WaitForRoom(std::unique_lock<std::mutex>& lock, PacketList& list,
                             const AVIOInterruptCB* interrupt) {
  const uint64_t removedBefore = list.removed;
  auto roomOrInactive = [&] { return list.removed != removedBefore || !Active(); };
  ++FWaitRelease;
  if (!interrupt || !interrupt->callback) {
    FCond.wait(lock, roomOrInactive);
  } else {
    // The interrupt calls out of this muxer, so it is asked without the lock.
    while (!FCond.wait_for(lock, kInterruptPoll, roomOrInactive)) {
      lock.unlock();
      const bool stop = Asked(interrupt);
      lock.lock();
      if (stop) break;
    }
  }
  --FWaitRelease;
}

TLiveFrame TLiveMuxer::GetFrame(bool video) {
  std::unique_lock lock(FMutex);
  PacketList& list = ListOf(video);
  FAdded.wait(lock, [&] { return !list.packets.empty() || !Active(); });
  if (list.packets.empty()) return {};
  AVPacket* pkt = list.packets.front();
  // Video packets shorter than the start code are never queued.
  const int skipped = video ? kStartCodeSize : 0;
  return {pkt, pkt->data + skipped, static_cast<uint32_t>(pkt->size - skipped), pkt->pts,
          static_cast<int32_t>(pkt->duration)};
}

void TLiveMuxer::GetFrame(bool video, AVPacket*& pkt, uint8_t*& frameBuffer, uint32_t& frameSize, int64_t& pts,
                          int32_t& duration) {
  const TLiveFrame frame = GetFrame(video);
  pkt = frame.pkt;
  if (!pkt) return;
  frameBuffer = frame.frameBuffer;
  frameSize = frame.frameSize;
  pts = frame.pts;
  duration = frame.duration;
}

void TLiveMuxer::ReleasePkt(bool Video, AVPacket* pkt) {
  std::lock_guard lock(FMutex);
  PacketList& list = ListOf(Video);
  for (auto it = list.packets.begin(); it != list.packets.end(); ++it) {
    if (*it != pkt) continue;
    list.packets.erase(it);
    avcodec.av_packet_free(&pkt);
    ++list.removed;
    if (FWaitRelease > 0) FCond.notify_all();
    return;
  }
}

void TLiveMuxer::Clear() {
  std::lock_guard lock(FMutex);
  for (PacketList* list : {&FH264PktList, &FWavPktList}) {
    while (!list->packets.empty()) {
      AVPacket* pkt = list->packets.front();
      list->packets.pop_front();
      avcodec.av_packet_free(&pkt);
    }
    ++list->removed;
  }
  if (FWaitRelease > 0) FCond.notify_all();
}

size_t TLiveMuxer::QueuedPackets(bool video) const {
  std::lock_guard lock(FMutex);
  return (video ? FH264PktList : FWavPktList).packets.size();
}

bool TLiveMuxer::WaitingForRoom() const {
  std::lock_guard lock(FMutex);
  return FWaitRelease > 0;
}

void TLiveMuxer::SetActive(bool value) {
  std::lock_guard lock(FMutex);  // so that no waiter misses the change
  FActive.store(value);
  if (!value) {
    FCond.notify_all();
    FAdded.notify_all();
  }
}

void TLiveMuxer::DoFrame(bool video, AVPacket* pkt) {
  if (OnFrame) OnFrame(this, video, pkt);
}

TLiveMuxer& LiveMuxerInstance() {
  // Never destroyed: what is still queued at exit would otherwise be freed
  // after the media libraries are unloaded.
  static TLiveMuxer* const instance = new TLiveMuxer;
  return *instance;
}

}  // namespace protocols
