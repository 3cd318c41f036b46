// TAVPacketQueue: hands compressed packets from the read thread to one decoder
// thread. Every packet carries the queue's serial at the time it was queued,
// so a consumer recognises and drops packets queued before a flush (a seek) or
// a restart. Unbounded: the read thread bounds it by its count and byte size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct AVFifo;
struct AVPacket;

namespace player {

class TAVPacketQueue {
 public:
  // A new queue is aborted, with serial 0. `EofPkt` is the owner's
  // end-of-stream marker packet; the queue only hands it to its consumers.
  explicit TAVPacketQueue(AVPacket* EofPkt);
  ~TAVPacketQueue();  // flushes; frees the FIFO
  TAVPacketQueue(const TAVPacketQueue&) = delete;
  TAVPacketQueue& operator=(const TAVPacketQueue&) = delete;

  // Moves the content of `pkt` into the queue (`pkt` is left empty and
  // reusable). 0, or negative when refused (aborted, out of memory); a refused
  // packet is unreferenced.
  int Put(AVPacket* pkt);
  // Queues the empty `pkt` for `stream_index`: a drain request for the decoder.
  int put_nullpacket(AVPacket* pkt, int stream_index);
  // 1: a packet was moved into `pkt` (its serial into *Aserial when given);
  // -1: aborted, or empty and `block` is 0. A blocking Get waits until a put
  // or an abort.
  int Get(AVPacket* pkt, int block, int* Aserial);
  void Flush();  // drops every packet and starts a new serial
  void Abort();  // refuses puts and ends every wait
  void Start();  // clears the abort flag and starts a new serial

  // Read without the lock by the read thread's fill test and the decoders.
  bool AbortRequest() const { return FAbortRequest.load(); }
  int NbPackets() const { return FNbPackets.load(); }
  int Size() const { return FSize.load(); }  // bytes: sum of (packet size + 16)
  int Serial() const { return FSerial.load(); }
  int64_t Duration() const { return FDuration.load(); }
  // The serial as clocks follow it.
  const std::atomic<int>* SerialPtr() const { return &FSerial; }
  AVPacket* EofPkt() const { return FEofPkt; }

 private:
  int Put_Private(AVPacket* pkt);  // FMutex held

  AVPacket* const FEofPkt;
  // Guarded by FMutex; the atomics are also read without it.
  std::mutex FMutex;
  std::condition_variable FCond;  // signalled on every put and on abort
  AVFifo* FPktList = nullptr;     // {AVPacket*, serial} elements
  std::atomic<int> FSerial{0};
  std::atomic<int64_t> FDuration{0};
  std::atomic<int> FNbPackets{0};
  std::atomic<int> FSize{0};
  std::atomic<bool> FAbortRequest{true};
};

}  // namespace player
