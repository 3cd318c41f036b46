// The "gdi2" input format on X11: screenshots of a host region, one per packet.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "devices/devices.h"
#include "devices/formats.h"
#include "devices/shm_packets.h"
#include "devices/x11_errors.h"

#include <X11/Xutil.h>

namespace devices {

namespace {

constexpr char kRegionKind[] = "screen-region";
// A pacing sleep is cut into slices this long so a stop is seen in time.
constexpr int64_t kWaitSliceUs = 50000;

// The private data of an open device; the media library zero-fills it and
// sets the options. Used by the reading thread only.
struct CaptureState {
  const AVClass* avClass;
  // Options.
  AVRational framerate;
  char* display;
  // The connection and what it captures into.
  Display* xDisplay;
  Window root;
  int screenWidth;
  int screenHeight;
  XImage* image;          // the region's size: a header for pool segments, or with data of its own
  ShmPacketPool* pool;    // packets the server writes into, when it shares memory
  XShmSegmentInfo shm;    // the segment of the packet being captured
  const TScreenRegion* region;
  int width;
  int height;
  int64_t frameDuration;  // microseconds
  int64_t nextFrame;      // av_gettime_relative time the next packet is due; 0 before the first
};

CaptureState& StateOf(AVFormatContext* s) { return *static_cast<CaptureState*>(s->priv_data); }

int Fail(AVFormatContext* s, int error, const char* format, const char* detail = "") {
  avlib::avutil.av_log(s, AV_LOG_ERROR, format, detail);
  return error;
}

// The region the URL names: its decimal address, resolved only if a region is
// registered there.
const TScreenRegion* RegionOf(const char* url) {
  return static_cast<const TScreenRegion*>(avlib::ResolveUrlObjectText(url, kRegionKind));
}

// Sets up capturing through shared memory: a picture header whose data is
// whichever pool segment a packet gets. False (nothing held) when the server
// will not share memory, or its rows would not be packed.
bool UseSharedMemory(CaptureState& c) {
  const int screen = DefaultScreen(c.xDisplay);
  XImage* image = XShmCreateImage(c.xDisplay, DefaultVisual(c.xDisplay, screen), DefaultDepth(c.xDisplay, screen),
                                  ZPixmap, nullptr, &c.shm, c.width, c.height);
  if (!image) return false;
  if (image->bits_per_pixel == 32 && image->bytes_per_line == c.width * 4)
    c.pool = ShmPacketPool::Create(c.xDisplay, static_cast<size_t>(image->bytes_per_line) * c.height);
  if (!c.pool) {
    XDestroyImage(image);
    return false;
  }
  c.image = image;
  return true;
}

int ScreenCaptureClose(AVFormatContext* s) {
  CaptureState& c = StateOf(s);
  if (c.image) {
    if (c.pool) c.image->data = nullptr;  // a pool segment's
    XDestroyImage(c.image);
    c.image = nullptr;
  }
  // Before the connection: the server lets go of the segments when it closes.
  if (c.pool) c.pool->Close();
  c.pool = nullptr;
  if (c.xDisplay) XCloseDisplay(c.xDisplay);
  c.xDisplay = nullptr;
  return 0;
}

int OpenCapture(AVFormatContext* s) {
  CaptureState& c = StateOf(s);
  c.region = RegionOf(s->url);
  if (!c.region) return Fail(s, AVERROR(EINVAL), "'%s' is not the address of a registered screen region\n", s->url);
  c.width = c.region->Width();
  c.height = c.region->Height();
  const int64_t left = c.region->Left(), top = c.region->Top();
  if (c.width <= 0 || c.height <= 0) return Fail(s, AVERROR(EINVAL), "The screen region is empty\n");
  // A packet holds at most INT_MAX bytes.
  if (static_cast<int64_t>(c.width) * c.height * 4 > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
    return Fail(s, AVERROR(EINVAL), "The screen region is too large\n");
  if (c.framerate.num <= 0 || c.framerate.den <= 0) return Fail(s, AVERROR(EINVAL), "Invalid frame rate\n");

  const char* name = c.display && *c.display ? c.display : std::getenv("DISPLAY");
  if (!name || !*name) return Fail(s, AVERROR(EIO), "Cannot open the X display: DISPLAY is not set\n");
  c.xDisplay = XOpenDisplay(name);
  if (!c.xDisplay) return Fail(s, AVERROR(EIO), "Cannot open the X display '%s'\n", name);
  const int screen = DefaultScreen(c.xDisplay);
  c.root = RootWindow(c.xDisplay, screen);
  c.screenWidth = DisplayWidth(c.xDisplay, screen);
  c.screenHeight = DisplayHeight(c.xDisplay, screen);
  if (left < 0 || top < 0 || left + c.width > c.screenWidth || top + c.height > c.screenHeight)
    return Fail(s, AVERROR(EIO), "Specified size greater than Desktop size.\n");

  const Visual* visual = DefaultVisual(c.xDisplay, screen);
  if (DefaultDepth(c.xDisplay, screen) < 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF)
    return Fail(s, AVERROR_PATCHWELCOME, "The X screen's pixels are not 8-bit red, green and blue\n");
  if (!UseSharedMemory(c)) {
    c.image = XCreateImage(c.xDisplay, DefaultVisual(c.xDisplay, screen), DefaultDepth(c.xDisplay, screen), ZPixmap, 0,
                           nullptr, c.width, c.height, 32, 0);
    if (!c.image) return AVERROR(ENOMEM);
    // XDestroyImage frees it with free().
    c.image->data = static_cast<char*>(std::calloc(static_cast<size_t>(c.image->bytes_per_line), c.height));
    if (!c.image->data) return AVERROR(ENOMEM);
  }
  if (c.image->bits_per_pixel != 32 || c.image->byte_order != LSBFirst)
    return Fail(s, AVERROR_PATCHWELCOME, "The X screen's pixels are not 32-bit little-endian\n");
  avlib::avutil.av_log(s, AV_LOG_VERBOSE, "Capturing %s\n", c.pool ? "through MIT-SHM" : "with XGetImage");

  AVStream* st = avlib::avformat.avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
  st->codecpar->format = AV_PIX_FMT_BGR0;
  st->codecpar->width = c.width;
  st->codecpar->height = c.height;
  st->avg_frame_rate = st->r_frame_rate = c.framerate;
  st->codecpar->bit_rate = static_cast<int64_t>(c.width) * c.height * 32 * c.framerate.num / c.framerate.den;
  // What avpriv_set_pts_info(st, 64, 1, 1000000) sets.
  st->time_base = AVRational{1, 1000000};
  st->pts_wrap_bits = 64;
  c.frameDuration = std::max<int64_t>(1, 1000000LL * c.framerate.den / c.framerate.num);
  return 0;
}

int ScreenCaptureHeader(AVFormatContext* s) {
  const int ret = OpenCapture(s);
  // The media library does not close a device whose header failed.
  if (ret < 0) ScreenCaptureClose(s);
  return ret;
}

// Waits until the next packet is due: frames at the asked rate, as x11grab
// paces them. A reader that fell more than a frame behind starts afresh
// rather than taking a burst of frames. AVERROR_EXIT when the reader is stopped.
int WaitForFrame(AVFormatContext* s, CaptureState& c) {
  const int64_t now = avlib::avutil.av_gettime_relative();
  c.nextFrame = c.nextFrame == 0 || now - c.nextFrame > c.frameDuration ? now : c.nextFrame + c.frameDuration;
  for (int64_t wait = c.nextFrame - now; wait > 0; wait = c.nextFrame - avlib::avutil.av_gettime_relative()) {
    if (s->interrupt_callback.callback && s->interrupt_callback.callback(s->interrupt_callback.opaque))
      return AVERROR_EXIT;
    avlib::avutil.av_usleep(static_cast<unsigned>(std::min(wait, kWaitSliceUs)));
  }
  return 0;
}

// Fills `pkt` with the screen rectangle at (left, top), wholly on the
// screen, through a pool segment the server writes into.
int CaptureShared(AVFormatContext* s, CaptureState& c, int left, int top, AVPacket* pkt) {
  AVBufferRef* buffer = c.pool->Get(&c.shm);
  if (!buffer) return AVERROR(EIO);
  c.image->data = c.shm.shmaddr;
  XErrorTrap trap(c.xDisplay);
  if (!XShmGetImage(c.xDisplay, c.root, c.image, left, top, AllPlanes) || trap.Error()) {
    avlib::avutil.av_buffer_unref(&buffer);
    return Fail(s, AVERROR(EIO), "Cannot capture the screen: %s\n", trap.ErrorText());
  }
  pkt->buf = buffer;
  pkt->data = buffer->data;
  pkt->size = c.width * c.height * 4;
  return 0;
}

// Fills `pkt` with the screen rectangle at (left, top) through the
// connection; what lies off the screen is black.
int CaptureCopied(AVFormatContext* s, CaptureState& c, int64_t left, int64_t top, AVPacket* pkt) {
  if (avlib::avcodec.av_new_packet(pkt, c.width * c.height * 4) < 0) return AVERROR(EIO);
  uint8_t* dst = pkt->data;
  const int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
  const int64_t x1 = std::min<int64_t>(left + c.width, c.screenWidth);
  const int64_t y1 = std::min<int64_t>(top + c.height, c.screenHeight);
  const int pitch = c.width * 4;
  if (x0 != left || y0 != top || x1 != left + c.width || y1 != top + c.height)
    std::memset(dst, 0, static_cast<size_t>(pitch) * c.height);
  if (x0 >= x1 || y0 >= y1) return 0;
  const int w = static_cast<int>(x1 - x0), h = static_cast<int>(y1 - y0);
  XErrorTrap trap(c.xDisplay);
  XImage* part = c.pool ? XGetImage(c.xDisplay, c.root, static_cast<int>(x0), static_cast<int>(y0), w, h, AllPlanes,
                                    ZPixmap)
                        : XGetSubImage(c.xDisplay, c.root, static_cast<int>(x0), static_cast<int>(y0), w, h,
                                       AllPlanes, ZPixmap, c.image, 0, 0);
  if (!part || trap.Error()) {
    if (part && part != c.image) XDestroyImage(part);
    return Fail(s, AVERROR(EIO), "Cannot capture the screen: %s\n", trap.ErrorText());
  }
  int ret = 0;
  if (part->bits_per_pixel == 32 && part->width >= w && part->height >= h)
    avlib::CopyBgraRows(dst + (y0 - top) * pitch + (x0 - left) * 4, pitch,
                        reinterpret_cast<const uint8_t*>(part->data), part->bytes_per_line, w, h);
  else
    ret = Fail(s, AVERROR(EIO), "Cannot capture the screen: unexpected image layout\n");
  if (part != c.image) XDestroyImage(part);
  return ret;
}

int ScreenCapturePacket(AVFormatContext* s, AVPacket* pkt) {
  CaptureState& c = StateOf(s);
  if (const int ret = WaitForFrame(s, c); ret < 0) return ret;
  const int64_t left = c.region->Left(), top = c.region->Top();
  const bool onScreen = left >= 0 && top >= 0 && left + c.width <= c.screenWidth && top + c.height <= c.screenHeight;
  const int ret = c.pool && onScreen ? CaptureShared(s, c, static_cast<int>(left), static_cast<int>(top), pkt)
                                     : CaptureCopied(s, c, left, top, pkt);
  if (ret < 0) return ret;
  pkt->pts = pkt->dts = avlib::avutil.av_gettime();
  pkt->duration = c.frameDuration;
  pkt->stream_index = 0;
  pkt->flags |= AV_PKT_FLAG_KEY;
  return pkt->size;
}

const char* ItemName(void*) { return "gdi2"; }

const AVOption kOptions[] = {
    {"framerate", "frames per second to capture", offsetof(CaptureState, framerate), AV_OPT_TYPE_VIDEO_RATE,
     {.str = "ntsc"}, 0, INT_MAX, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {"display", "X display to capture (default: $DISPLAY)", offsetof(CaptureState, display), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The fields not named are zero; this compiler warns about each of them all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const AVClass kCaptureClass = {.class_name = "gdi2",
                               .item_name = ItemName,
                               .option = kOptions,
                               .version = LIBAVUTIL_VERSION_INT,
                               .category = AV_CLASS_CATEGORY_DEVICE_VIDEO_INPUT};
}  // namespace

const AVInputFormat kScreenCaptureFormat = {.name = "gdi2",
                                            .flags = AVFMT_NOFILE,
                                            .priv_class = &kCaptureClass,
                                            .priv_data_size = sizeof(CaptureState),
                                            .read_header = ScreenCaptureHeader,
                                            .read_packet = ScreenCapturePacket,
                                            .read_close = ScreenCaptureClose};
#pragma GCC diagnostic pop

TScreenRegionUrl::TScreenRegionUrl(const TScreenRegion& region)
    : object_(std::make_unique<avlib::TUrlObject>(&region, kRegionKind)) {}
TScreenRegionUrl::~TScreenRegionUrl() = default;
const std::string& TScreenRegionUrl::Url() const { return object_->Address(); }

}  // namespace devices
