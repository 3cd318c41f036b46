// TDecoder: one open codec context turning the packets of one packet queue
// into frames (or subtitles), handling serial changes, flushes, draining and
// the end-of-stream marker. Its decoding thread is started by the read thread.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

#include "avlib/avlib.h"
#include "platform/platform.h"
#include "player/frame_queue.h"

namespace player {

class TDecoder {
 public:
  // Takes ownership of the open `Aavctx`. `markPlaybackFinished` runs on the
  // decoding thread when the end-of-stream marker arrives;
  // `Aempty_queue_cond` is signalled whenever the packet queue is found empty
  // (it wakes the read thread).
  TDecoder(std::function<void()> markPlaybackFinished, AVCodecContext* Aavctx, avlib::TAVPacketQueue* Aqueue,
           std::condition_variable* Aempty_queue_cond);
  ~TDecoder();  // frees pkt and the codec context; the thread must have been aborted
  TDecoder(const TDecoder&) = delete;
  TDecoder& operator=(const TDecoder&) = delete;

  // Keeps the (not yet started) decoding thread and starts the packet queue.
  void start(std::unique_ptr<platform::Thread> AThread);
  // Starts the kept thread; the read thread calls it. Does nothing twice.
  void StartThread();
  // The caller has aborted the packet queue: wakes a thread waiting for room
  // in `fq`, waits for the thread (if it was started), frees it, flushes the
  // packet queue.
  void abort(TFrameQueue* fq);
  // 1: a frame (or subtitle) was produced; 0: end of stream or the
  // end-of-stream marker; -1: the packet queue was aborted. Decoding thread only.
  int decode_frame(AVFrame* frame, AVSubtitle* sub);

  AVCodecContext* const avctx;
  avlib::TAVPacketQueue* const queue;

  // The decoding thread's own, except `finished`, which the refresh thread reads.
  int pkt_serial = -1;             // serial of the packet last taken
  std::atomic<int> finished{0};    // serial at which the end of stream was reported
  bool packet_pending = false;     // pkt was refused with EAGAIN and is sent again
  int64_t start_pts;               // AV_NOPTS_VALUE unless set by the opener
  AVRational start_pts_tb{0, 1};
  int64_t next_pts = 0;
  AVRational next_pts_tb{0, 1};

 private:
  std::function<void()> markPlaybackFinished_;
  AVPacket* pkt_;
  std::condition_variable* empty_queue_cond_;
  std::unique_ptr<platform::Thread> FThread;
  bool threadStarted_ = false;  // the owner's thread (opener, read thread, closer) only
};

}  // namespace player
