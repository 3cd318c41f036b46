// devices: the program's capture devices, input formats found by name by the
// player (InputFormat) and the converter (InputFormats):
//   "gdi2"     screenshots of a rectangle of the X11 screen, read from a
//              host region object at every packet so the rectangle can move;
//   "bmpcap"   a snapshot of a host bitmap per packet;
//   "bmpcap2"  a finished bitmap asked of the host through its callback.
// A URL names the host object by its decimal address; it is resolved only
// through the program's registry of in-process objects.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace avlib {
class TUrlObject;
}

namespace devices {

// Adds "bmpcap", "bmpcap2" and "gdi2" to the program's registry; seen once
// the media libraries are bound. The player and the converter call it when
// they are made; calling it again does nothing.
void RegisterDevices();

// ---- Screen capture ("gdi2") ---------------------------------------------------

// ---- Bitmap capture ("bmpcap", "bmpcap2") -----------------------------------------

// "bmpcap" holds this lock while it copies its bitmap; a host that draws into
// or resizes that bitmap from another thread takes it too.
extern std::mutex BitmapCapLock;

// What "bmpcap2" reads from. Bitmap, the reference bitmap, fixes the width
// and height at open. GetBitmap is asked, on the reading thread, for a
// finished bitmap: it stores one in ABitmap and sets AReady when one is
// available; while it is not, it is asked again every 20 ms until the reader
// is stopped. The bitmap handed out must keep the reference size (or the read
// fails) and must not change until the next call. An exception thrown by
// GetBitmap fails the read. Neither member changes while the device is open.
struct TBitmapCapSource {
  platform::Bitmap* Bitmap = nullptr;
  std::function<void(platform::Bitmap*& ABitmap, bool& AReady)> GetBitmap;
};

// Makes a bitmap (for "bmpcap") or a source (for "bmpcap2") nameable for the
// life of this object: Url() is its address in decimal, the text to open with
// that format. The object must outlive this one. A bitmap captured by
// "bmpcap" keeps its size while it is open; a read that finds another size
// fails.
class TBitmapCapUrl {
 public:
  explicit TBitmapCapUrl(platform::Bitmap& bitmap);
  explicit TBitmapCapUrl(TBitmapCapSource& source);
  ~TBitmapCapUrl();
  TBitmapCapUrl(const TBitmapCapUrl&) = delete;
  TBitmapCapUrl& operator=(const TBitmapCapUrl&) = delete;

  const std::string& Url() const;

 private:
  std::unique_ptr<avlib::TUrlObject> object_;
};

}  // namespace devices
