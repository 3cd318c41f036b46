// ShmPacketPool: packet buffers in memory shared with the X server.
#include "devices/shm_packets.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include "devices/x11_errors.h"

namespace devices {

// Gives null, holding nothing, when the server lacks MIT-SHM or refuses the first segment;
// otherwise the pool starts with that one segment free.
ShmPacketPool* ShmPacketPool::Create(Display* display, size_t size) {
  if (!XShmQueryExtension(display)) return nullptr;
  // Each segment carries the media library's padding past the packet's bytes.
  auto* pool = new ShmPacketPool(display, size + AV_INPUT_BUFFER_PADDING_SIZE);
  // One segment at once: a server that cannot reach our memory refuses it.
  XShmSegmentInfo first{};
  if (!pool->Attach(&first)) {
    delete pool;
    return nullptr;
  }
  pool->free_.push_back(first);
  return pool;
}

bool ShmPacketPool::Attach(XShmSegmentInfo* segment) {
  segment->shmid = shmget(IPC_PRIVATE, size_, IPC_CREAT | 0600);
  if (segment->shmid < 0) return false;
  segment->shmaddr = static_cast<char*>(shmat(segment->shmid, nullptr, 0));
  // Removed now: freed once the server and this process have both let go.
  shmctl(segment->shmid, IPC_RMID, nullptr);
  if (segment->shmaddr == reinterpret_cast<char*>(-1)) return false;
  segment->readOnly = False;
  XErrorTrap trap(display_);
  // XSync makes the server answer now, so a refused attach shows in the trap before true is
  // returned.
  if (XShmAttach(display_, segment) && XSync(display_, False) && trap.Error() == 0) return true;
  shmdt(segment->shmaddr);
  return false;
}

AVBufferRef* ShmPacketPool::Get(XShmSegmentInfo* segment) {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      *segment = free_.back();
      free_.pop_back();
    } else {
      segment->shmaddr = nullptr;
    }
  }
  // With no free segment a new one is attached outside the lock, since attaching waits on the
  // server.
  if (!segment->shmaddr && !Attach(segment)) return nullptr;
  auto* data = reinterpret_cast<uint8_t*>(segment->shmaddr);
  // The buffer's size leaves out the padding; Return gets the memory back when the packet's last
  // reference is dropped.
  AVBufferRef* buffer = avlib::avutil.av_buffer_create(data, size_ - AV_INPUT_BUFFER_PADDING_SIZE, Return, this, 0);
  std::lock_guard lock(mutex_);
  if (!buffer) {
    free_.push_back(*segment);
    return nullptr;
  }
  // Return finds the segment's server id here by address.
  lent_[data] = segment->shmseg;
  return buffer;
}

void ShmPacketPool::Return(void* opaque, uint8_t* data) {
  auto* pool = static_cast<ShmPacketPool*>(opaque);
  bool last = false;
  {
    std::lock_guard lock(pool->mutex_);
    auto it = pool->lent_.find(data);
    // After Close a returned segment is detached instead of reused.
    if (pool->closed_) {
      shmdt(data);
    } else {
      XShmSegmentInfo segment{};
      segment.shmseg = it->second;
      segment.shmaddr = reinterpret_cast<char*>(data);
      pool->free_.push_back(segment);
    }
    pool->lent_.erase(it);
    // The pool outlives Close until its last lent packet comes back, and that return deletes it.
    last = pool->closed_ && pool->lent_.empty();
  }
  if (last) delete pool;
}

void ShmPacketPool::Close() {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const XShmSegmentInfo& segment : free_) shmdt(segment.shmaddr);
    free_.clear();
    last = lent_.empty();
  }
  // Callers must not touch the pool after Close.
  if (last) delete this;
}

}  // namespace devices
