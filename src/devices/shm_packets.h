// Packets the X server writes straight into: shared-memory segments attached
// to one connection, lent out as packet buffers and taken back when the media
// library lets go of them, so a picture is never copied on the way.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "avlib/avlib.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace devices {

class ShmPacketPool {
 public:
  // A pool of `size`-byte pictures (padded as packets must be) for the
  // connection, or nullptr when the server does not share memory with this
  // process (no MIT-SHM, or a server on another machine).
  static ShmPacketPool* Create(Display* display, size_t size);
  // A buffer for one picture and the segment the server knows it by;
  // nullptr when no memory can be had. On the connection's thread.
  AVBufferRef* Get(XShmSegmentInfo* segment);
  // The device is closing (before its connection, which lets the server's
  // side go): frees the segments at hand now and the others as they come
  // back; the pool deletes itself after the last.
  void Close();

 private:
  ShmPacketPool(Display* display, size_t size) : display_(display), size_(size) {}
  bool Attach(XShmSegmentInfo* segment);
  static void Return(void* opaque, uint8_t* data);

  Display* const display_;
  const size_t size_;
  // Guarded by mutex_ (buffers come back on whichever thread frees them):
  std::mutex mutex_;
  std::vector<XShmSegmentInfo> free_;   // attached, not lent out
  std::map<uint8_t*, ShmSeg> lent_;     // lent out, by address
  bool closed_ = false;
};

}  // namespace devices
