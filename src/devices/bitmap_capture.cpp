// "bmpcap" and "bmpcap2": one raw BGRA video stream taken from a host bitmap,
// a snapshot per packet or a finished bitmap the host hands out, stamped with
// wall-clock microseconds. Every function here runs on the media library's
// reading thread.
#include <exception>

#include "avlib/avlib.h"
#include "devices/devices.h"
#include "devices/formats.h"

namespace devices {

std::mutex BitmapCapLock;

namespace {

using avlib::avcodec;
using avlib::avformat;
using avlib::avutil;

constexpr char kBitmapKind[] = "bitmap";
constexpr char kSourceKind[] = "bitmap-source";
constexpr int kPollMicroseconds = 20000;

// The private data of an open device (zero-filled by the media library).
struct BitmapCapData {
  platform::Bitmap* bitmap;   // snapshot: the bitmap captured; callback: the reference
  TBitmapCapSource* source;   // callback mode only
  int32_t width;              // fixed at open, as is the packet size
  int32_t height;
  int packetSize;
};

BitmapCapData& DataOf(AVFormatContext* s) { return *static_cast<BitmapCapData*>(s->priv_data); }

// Opens a stream of raw BGRA video of the given size.
int OpenStream(AVFormatContext* s, int32_t width, int32_t height) {
  BitmapCapData& d = DataOf(s);
  if (width <= 0 || height <= 0) {
    avutil.av_log(s, AV_LOG_ERROR, "The bitmap is empty (%dx%d)\n", width, height);
    return AVERROR(EINVAL);
  }
  const int packetSize = avutil.av_image_get_buffer_size(AV_PIX_FMT_BGRA, width, height, 1);
  if (packetSize < 0) {
    avutil.av_log(s, AV_LOG_ERROR, "The bitmap is too large to capture (%dx%d)\n", width, height);
    return packetSize;
  }
  AVStream* st = avformat.avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->codec_tag = 0;
  // The bitmap's own byte order, named so decoders do not guess it from the depth.
  par->format = AV_PIX_FMT_BGRA;
  par->bits_per_coded_sample = 32;
  par->width = width;
  par->height = height;
  avutil.av_parse_video_rate(&st->avg_frame_rate, "ntsc");
  // With the rate given, stream probing takes the first picture instead of
  // waiting for enough pictures to measure a rate the host paces anyway.
  st->r_frame_rate = st->avg_frame_rate;
  st->time_base = AVRational{1, 1000000};
  st->pts_wrap_bits = 64;
  d.width = width;
  d.height = height;
  d.packetSize = packetSize;
  return 0;
}

int SnapshotHeader(AVFormatContext* s) {
  auto* bitmap = static_cast<platform::Bitmap*>(avlib::ResolveUrlObjectText(s->url, kBitmapKind));
  if (!bitmap) {
    avutil.av_log(s, AV_LOG_ERROR, "'%s' does not name a registered bitmap\n", s->url);
    return AVERROR(EINVAL);
  }
  DataOf(s).bitmap = bitmap;
  std::lock_guard lock(BitmapCapLock);
  return OpenStream(s, bitmap->Width(), bitmap->Height());
}

int CallbackHeader(AVFormatContext* s) {
  auto* source = static_cast<TBitmapCapSource*>(avlib::ResolveUrlObjectText(s->url, kSourceKind));
  if (!source) {
    avutil.av_log(s, AV_LOG_ERROR, "'%s' does not name a registered bitmap source\n", s->url);
    return AVERROR(EINVAL);
  }
  if (!source->Bitmap || !source->GetBitmap) {
    avutil.av_log(s, AV_LOG_ERROR, "The bitmap source has no %s\n", source->Bitmap ? "GetBitmap" : "reference bitmap");
    return AVERROR(EINVAL);
  }
  DataOf(s).bitmap = source->Bitmap;
  DataOf(s).source = source;
  return OpenStream(s, source->Bitmap->Width(), source->Bitmap->Height());
}

// Copies `bitmap` into a new packet stamped now. The bitmap must still have
// the size the device was opened with: the packet is that size.
int ReadBitmap(AVFormatContext* s, platform::Bitmap& bitmap, AVPacket* pkt) {
  const BitmapCapData& d = DataOf(s);
  if (bitmap.Width() != d.width || bitmap.Height() != d.height) {
    avutil.av_log(s, AV_LOG_ERROR, "The bitmap changed size from %dx%d to %dx%d while it was captured\n", d.width,
                  d.height, bitmap.Width(), bitmap.Height());
    return AVERROR_INPUT_CHANGED;
  }
  if (avcodec.av_new_packet(pkt, d.packetSize) < 0) return AVERROR(EIO);
  try {
    if (!avlib::CopyBitmapToBuffer(pkt->data, bitmap, d.width, d.height)) {
      avutil.av_log(s, AV_LOG_ERROR, "The bitmap could not be mapped for reading\n");
      return AVERROR(EIO);
    }
  } catch (const std::exception& e) {
    avutil.av_log(s, AV_LOG_ERROR, "The bitmap could not be copied: %s\n", e.what());
    return AVERROR(EIO);
  }
  pkt->pts = avutil.av_gettime();
  pkt->stream_index = 0;
  pkt->flags |= AV_PKT_FLAG_KEY;
  return pkt->size;
}

int SnapshotPacket(AVFormatContext* s, AVPacket* pkt) {
  std::lock_guard lock(BitmapCapLock);
  return ReadBitmap(s, *DataOf(s).bitmap, pkt);
}

bool Interrupted(AVFormatContext* s) {
  const AVIOInterruptCB& cb = s->interrupt_callback;
  return cb.callback && cb.callback(cb.opaque);
}

// Asks the host for a finished bitmap until it has one or the reader stops.
int CallbackPacket(AVFormatContext* s, AVPacket* pkt) {
  TBitmapCapSource& source = *DataOf(s).source;
  platform::Bitmap* bitmap = nullptr;
  for (bool ready = false; !ready;) {
    try {
      source.GetBitmap(bitmap, ready);
    } catch (const std::exception& e) {
      avutil.av_log(s, AV_LOG_ERROR, "GetBitmap failed: %s\n", e.what());
      return AVERROR_EXTERNAL;
    } catch (...) {
      avutil.av_log(s, AV_LOG_ERROR, "GetBitmap failed\n");
      return AVERROR_EXTERNAL;
    }
    if (ready) break;
    if (Interrupted(s)) return AVERROR_EXIT;
    avutil.av_usleep(kPollMicroseconds);
  }
  if (!bitmap) {
    avutil.av_log(s, AV_LOG_ERROR, "GetBitmap reported a bitmap ready without one\n");
    return AVERROR(EINVAL);
  }
  return ReadBitmap(s, *bitmap, pkt);
}

int CloseDevice(AVFormatContext*) { return 0; }

AVInputFormat BitmapCapFormat(const char* name, int (*readHeader)(AVFormatContext*),
                              int (*readPacket)(AVFormatContext*, AVPacket*)) {
  AVInputFormat format{};
  format.name = name;
  format.flags = AVFMT_NOFILE;
  format.priv_data_size = sizeof(BitmapCapData);
  format.read_header = readHeader;
  format.read_packet = readPacket;
  format.read_close = CloseDevice;
  return format;
}

}  // namespace

const AVInputFormat kBitmapCapFormat = BitmapCapFormat("bmpcap", SnapshotHeader, SnapshotPacket);
const AVInputFormat kBitmapCap2Format = BitmapCapFormat("bmpcap2", CallbackHeader, CallbackPacket);

TBitmapCapUrl::TBitmapCapUrl(platform::Bitmap& bitmap)
    : object_(std::make_unique<avlib::TUrlObject>(&bitmap, kBitmapKind)) {}
TBitmapCapUrl::TBitmapCapUrl(TBitmapCapSource& source)
    : object_(std::make_unique<avlib::TUrlObject>(&source, kSourceKind)) {}
TBitmapCapUrl::~TBitmapCapUrl() = default;

const std::string& TBitmapCapUrl::Url() const { return object_->Address(); }

}  // namespace devices
