// TAVPacketQueue: an auto-growing FIFO of {packet, serial}
// elements under one mutex, with a condition that wakes the consumer on every
// put and on abort.
#include <chrono>

#include "avlib/avlib.h"
#include "platform/platform.h"

namespace avlib {

namespace {

// One FIFO element: the queued packet and the serial it was queued with. Its
// 16 bytes are also what every packet adds to Size() beyond its payload.
struct TPacketListItem {
  AVPacket* pkt;
  int serial;
};
static_assert(sizeof(TPacketListItem) == 16, "a FIFO element is 16 bytes");
constexpr int kItemSize = static_cast<int>(sizeof(TPacketListItem));

}  // namespace

TAVPacketQueue::TAVPacketQueue(AVPacket* EofPkt) : FEofPkt(EofPkt) {
  FPktList = avutil.av_fifo_alloc2(1, sizeof(TPacketListItem), AV_FIFO_FLAG_AUTO_GROW);
  if (!FPktList) throw platform::Exception("Fail to alloc memory");
}

TAVPacketQueue::~TAVPacketQueue() {
  Flush();
  avutil.av_fifo_freep2(&FPktList);
}

int TAVPacketQueue::Put_Private(AVPacket* pkt) {
  if (FAbortRequest.load()) return -1;
  const TPacketListItem item{pkt, FSerial.load()};
  const int ret = avutil.av_fifo_write(FPktList, &item, 1);
  if (ret < 0) return ret;
  FNbPackets.fetch_add(1);
  FSize.fetch_add(pkt->size + kItemSize);
  FDuration.fetch_add(pkt->duration);
  FCond.notify_one();
  return 0;
}

int TAVPacketQueue::Put(AVPacket* pkt) {
  AVPacket* pkt1 = avcodec.av_packet_alloc();
  if (!pkt1) {
    avcodec.av_packet_unref(pkt);
    return -1;
  }
  avcodec.av_packet_move_ref(pkt1, pkt);
  int ret;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    ret = Put_Private(pkt1);
  }
  if (ret < 0) avcodec.av_packet_free(&pkt1);
  return ret;
}

int TAVPacketQueue::put_nullpacket(AVPacket* pkt, int stream_index) {
  pkt->stream_index = stream_index;
  return Put(pkt);
}

bool TAVPacketQueue::TakeFirst(AVPacket* pkt, int* Aserial) {
  TPacketListItem item;
  if (avutil.av_fifo_read(FPktList, &item, 1) < 0) return false;
  FNbPackets.fetch_sub(1);
  FSize.fetch_sub(item.pkt->size + kItemSize);
  FDuration.fetch_sub(item.pkt->duration);
  avcodec.av_packet_move_ref(pkt, item.pkt);
  if (Aserial) *Aserial = item.serial;
  avcodec.av_packet_free(&item.pkt);
  return true;
}

int TAVPacketQueue::Get(AVPacket* pkt, int block, int* Aserial) {
  std::unique_lock<std::mutex> lock(FMutex);
  for (;;) {
    if (FAbortRequest.load()) return -1;
    if (TakeFirst(pkt, Aserial)) return 1;
    if (!block) return -1;
    FCond.wait(lock);
  }
}

int TAVPacketQueue::GetFor(AVPacket* pkt, std::chrono::milliseconds timeout, int* Aserial) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(FMutex);
  for (;;) {
    if (FAbortRequest.load()) return -1;
    if (TakeFirst(pkt, Aserial)) return 1;
    if (FCond.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A put or an abort may have come with the time-out.
      if (FAbortRequest.load()) return -1;
      return TakeFirst(pkt, Aserial) ? 1 : 0;
    }
  }
}

void TAVPacketQueue::Flush() {
  std::lock_guard<std::mutex> lock(FMutex);
  TPacketListItem item;
  while (avutil.av_fifo_read(FPktList, &item, 1) >= 0) avcodec.av_packet_free(&item.pkt);
  FNbPackets.store(0);
  FSize.store(0);
  FDuration.store(0);
  FSerial.fetch_add(1);
}

void TAVPacketQueue::Abort() {
  std::lock_guard<std::mutex> lock(FMutex);
  FAbortRequest.store(true);
  FCond.notify_all();  // one consumer in the player; any waiter must see the abort
}

void TAVPacketQueue::Start() {
  std::lock_guard<std::mutex> lock(FMutex);
  FAbortRequest.store(false);
  FSerial.fetch_add(1);
}

}  // namespace avlib
