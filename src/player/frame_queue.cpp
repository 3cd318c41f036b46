// TFrameQueue: a fixed ring of decoded entries. size_ changes
// only under mutex_ and every change wakes one waiter; all waits end once the
// packet queue given at creation is aborted (the closer then calls signal()).
#include "player/frame_queue.h"

#include "avlib/avlib.h"
#include "platform/platform.h"

namespace player {

TFrameQueue::TFrameQueue(avlib::TAVPacketQueue* Apktq, int Amax_size, int Akeep_last)
    : max_size_(Amax_size > kMaxEntries - 1 ? kMaxEntries : Amax_size), keep_last_(Akeep_last), pktq_(Apktq) {
  // Only the first max_size_ entries get a frame; the rest keep nullptr.
  for (int i = 0; i < max_size_; ++i) {
    queue_[i].frame = avlib::avutil.av_frame_alloc();
    if (!queue_[i].frame) {
      // A throwing constructor runs no destructor, so the frames made so far are freed here.
      for (int j = 0; j < i; ++j) avlib::avutil.av_frame_free(&queue_[j].frame);
      throw platform::Exception("Fail to alloc memory");
    }
  }
}

TFrameQueue::~TFrameQueue() {
  for (int i = 0; i < max_size_; ++i) {
    unref_item(&queue_[i]);
    avlib::avutil.av_frame_free(&queue_[i].frame);
  }
}

void TFrameQueue::unref_item(TVideoFrame* vp) {
  if (vp->frame) avlib::avutil.av_frame_unref(vp->frame);
  avlib::avcodec.avsubtitle_free(&vp->sub);
}

void TFrameQueue::signal() {
  // Notifying under the lock means a waiter cannot miss the wake-up between testing its predicate
  // and sleeping.
  std::lock_guard<std::mutex> lock(mutex_);
  cond_.notify_one();
}

TVideoFrame* TFrameQueue::peek() { return &queue_[(rindex + rindex_shown) % max_size_]; }

TVideoFrame* TFrameQueue::peek_next() { return &queue_[(rindex + rindex_shown + 1) % max_size_]; }

TVideoFrame* TFrameQueue::peek_last() { return &queue_[rindex]; }

TVideoFrame* TFrameQueue::peek_writable() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Abort is part of the predicate, so signal() after an abort ends this wait.
    cond_.wait(lock, [this] { return size_.load() < max_size_ || pktq_->AbortRequest(); });
  }
  if (pktq_->AbortRequest()) return nullptr;
  return &queue_[windex_];
}

TVideoFrame* TFrameQueue::peek_readable(bool block) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (block) {
      // With keep_last, the entry already shown still counts in size_ but is not readable, hence
      // minus rindex_shown.
      cond_.wait(lock, [this] { return size_.load() - rindex_shown > 0 || pktq_->AbortRequest(); });
    } else if (size_.load() - rindex_shown <= 0 && !pktq_->AbortRequest()) {
      return nullptr;
    }
  }
  if (pktq_->AbortRequest()) return nullptr;
  return &queue_[(rindex + rindex_shown) % max_size_];
}

void TFrameQueue::push() {
  // windex_ belongs to the writer alone and moves outside the lock. The reader only learns of the
  // entry through the size_ increment below.
  if (++windex_ == max_size_) windex_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  size_.fetch_add(1);
  cond_.notify_one();
}

void TFrameQueue::next() {
  // With keep_last, the first next() only marks the entry as shown and keeps it for peek_last().
  // Example: size 3, shown 0 → shown 1, nb_remaining 2, nothing freed.
  if (keep_last_ && !rindex_shown) {
    rindex_shown = 1;
    return;
  }
  unref_item(&queue_[rindex]);
  if (++rindex == max_size_) rindex = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  size_.fetch_sub(1);
  cond_.notify_one();
}

int64_t TFrameQueue::last_pos() {
  const TVideoFrame& fp = queue_[rindex];
  // After a seek changes the packet queue's serial, the old entry's position is no longer
  // reported.
  if (rindex_shown && fp.serial == pktq_->Serial()) return fp.pos;
  return -1;
}

void TFrameQueue::flush() {
  while (nb_remaining() > 0 && !pktq_->AbortRequest()) next();
}

}  // namespace player
