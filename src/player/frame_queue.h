// TFrameQueue: a fixed ring of decoded entries between one decoder thread
// (the writer) and one reader (the mixer callback for audio, the refresh
// thread for pictures and subtitles). Every wait ends when the packet queue
// given at creation is aborted.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "avlib/avlib.h"

namespace player {

// One entry; the same record serves pictures, subtitles and audio.
struct TVideoFrame {
  AVFrame* frame = nullptr;  // allocated once per entry and reused
  AVSubtitle sub{};          // subtitle queue only
  void* subrects = nullptr;
  int serial = 0;  // serial of the packet the entry came from
  double pts = 0;  // seconds; NaN when the frame has none
  double duration = 0;
  int64_t pos = -1;  // byte position of the source packet
  AVFrame* bmp = nullptr;
  int width = 0;
  int height = 0;
};

class TFrameQueue {
 public:
  static constexpr int kMaxEntries = 16;

  // `Amax_size` above 15 becomes 16. Raises "Fail to alloc memory" when an
  // entry's frame cannot be allocated.
  TFrameQueue(avlib::TAVPacketQueue* Apktq, int Amax_size, int Akeep_last);
  ~TFrameQueue();
  TFrameQueue(const TFrameQueue&) = delete;
  TFrameQueue& operator=(const TFrameQueue&) = delete;

  static void unref_item(TVideoFrame* vp);  // unreferences the frame, frees the subtitle
  void signal();                            // wakes one waiter

  TVideoFrame* peek();       // next to show: rindex + rindex_shown
  TVideoFrame* peek_next();  // the one after it
  TVideoFrame* peek_last();  // the one shown last: rindex
  // Writer: the entry at windex once there is room, or nullptr when the packet
  // queue is aborted.
  TVideoFrame* peek_writable();
  // Reader: the next readable entry, or nullptr (aborted, or empty and not
  // `block`).
  TVideoFrame* peek_readable(bool block);
  void push();  // writer: publishes the entry at windex
  void next();  // reader: releases the entry at rindex (keep_last keeps one shown)
  int nb_remaining() const { return size_.load() - rindex_shown; }
  // pos of the entry shown last when it belongs to the current serial, else -1.
  int64_t last_pos();
  void flush();  // reader: next() while entries remain and not aborted

  int max_size() const { return max_size_; }
  int keep_last() const { return keep_last_; }
  int size() const { return size_.load(); }

  // The reader's own fields.
  int rindex = 0;
  int rindex_shown = 0;

 private:
  TVideoFrame queue_[kMaxEntries];
  int windex_ = 0;                 // the writer's own
  std::atomic<int> size_{0};       // changed under mutex_, read without it
  int max_size_;
  int keep_last_;
  std::mutex mutex_;
  std::condition_variable cond_;  // every change of size_ wakes one waiter
  avlib::TAVPacketQueue* pktq_;
};

}  // namespace player
