// Byte connections through the program's URL schemes: an AVIOContext whose
// reads, writes and seeks call the scheme's callbacks, or FFmpeg's own
// connection for every other URL.
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "avlib/guarded.h"
#include "avlib/registry_internal.h"

namespace avlib {
namespace {

constexpr int kIOBufferSize = 32 * 1024;

// One connection opened through a scheme; the AVIOContext's opaque.
struct SchemeIO {
  const URLSchemeRecord* record = nullptr;
  URLSchemeContext h{};
  std::string filename;
};

// The connections OpenIO made through schemes, so CloseIO tells them from
// FFmpeg's own. Guarded by ioMutex.
std::mutex ioMutex;
std::unordered_map<AVIOContext*, SchemeIO*> schemeConnections;

bool Interrupted(const AVIOInterruptCB& cb) { return cb.callback && cb.callback(cb.opaque); }

// The thunks run inside FFmpeg's C code: nothing may unwind through it, so a
// scheme's exception is logged and fails the call (Guarded).

// A scheme's AVERROR(EAGAIN) is tried again, as FFmpeg does for its own
// protocols, until the connection's interrupt callback asks to stop. Schemes
// that wait for data come back after their own wait; the pause keeps one that
// answers at once from spinning.
int ReadThunk(void* opaque, uint8_t* buf, int size) {
  auto* io = static_cast<SchemeIO*>(opaque);
  return Guarded(AVERROR(EIO), io->record->name, "read", [&] {
    for (;;) {
      if (Interrupted(io->h.interrupt_callback)) return AVERROR_EXIT;
      const int n = io->record->url_read(&io->h, buf, size);
      if (n == 0) return AVERROR_EOF;
      if (n != AVERROR(EAGAIN)) return n;
      avutil.av_usleep(1000);
    }
  });
}

int WriteThunk(void* opaque, uint8_t* buf, int size) {
  auto* io = static_cast<SchemeIO*>(opaque);
  return Guarded(AVERROR(EIO), io->record->name, "write", [&] {
    const int n = io->record->url_write(&io->h, buf, size);
    // A scheme that takes less than it is given has lost the rest.
    return n < 0 ? n : n < size ? AVERROR(EIO) : n;
  });
}

int64_t SeekThunk(void* opaque, int64_t offset, int whence) {
  auto* io = static_cast<SchemeIO*>(opaque);
  return Guarded<int64_t>(AVERROR(EIO), io->record->name, "seek",
                          [&] { return io->record->url_seek(&io->h, offset, whence); });
}

void CloseScheme(SchemeIO* io) {
  Guarded(0, io->record->name, "close", [&] { return io->record->url_close ? io->record->url_close(&io->h) : 0; });
}

void FreeSchemeIO(SchemeIO* io) {
  avutil.av_freep(&io->h.priv_data);
  delete io;
}

int OpenSchemeIO(const URLSchemeRecord* record, AVIOContext** pb, const char* url, int flags,
                 const AVIOInterruptCB* interrupt, AVDictionary** options) {
  const bool write = flags & AVIO_FLAG_WRITE;
  if ((write && !record->url_write) || ((flags & AVIO_FLAG_READ) && !record->url_read)) {
    avutil.av_log(nullptr, AV_LOG_ERROR, "%s: the scheme cannot be opened for %s\n", record->name,
                  write ? "writing" : "reading");
    return AVERROR(ENOSYS);
  }
  auto* io = new SchemeIO;
  io->record = record;
  io->filename = url;
  io->h.filename = io->filename.c_str();
  io->h.flags = flags;
  if (interrupt) io->h.interrupt_callback = *interrupt;
  if (record->priv_data_size > 0 &&
      !(io->h.priv_data = avutil.av_mallocz(static_cast<size_t>(record->priv_data_size)))) {
    FreeSchemeIO(io);
    return AVERROR(ENOMEM);
  }
  const int ret = Guarded(AVERROR(EIO), record->name, "open",
                          [&] { return record->url_open2 ? record->url_open2(&io->h, url, flags, options) : 0; });
  if (ret < 0) {
    FreeSchemeIO(io);
    return ret;
  }

  const int bufferSize = io->h.max_packet_size > 0 ? io->h.max_packet_size : kIOBufferSize;
  auto* buffer = static_cast<unsigned char*>(avutil.av_malloc(static_cast<size_t>(bufferSize)));
  AVIOContext* ctx = nullptr;
  if (buffer) {
    ctx = avformat.avio_alloc_context(buffer, bufferSize, write ? 1 : 0, io, record->url_read ? ReadThunk : nullptr,
                                      write ? WriteThunk : nullptr, record->url_seek ? SeekThunk : nullptr);
    if (!ctx) avutil.av_free(buffer);
  }
  if (!ctx) {
    CloseScheme(io);
    FreeSchemeIO(io);
    return AVERROR(ENOMEM);
  }
  if (io->h.max_packet_size > 0) ctx->max_packet_size = io->h.max_packet_size;
  {
    std::lock_guard lock(ioMutex);
    schemeConnections[ctx] = io;
  }
  *pb = ctx;
  return 0;
}

}  // namespace

int OpenIO(AVIOContext** pb, const char* url, int flags, const AVIOInterruptCB* interrupt, AVDictionary** options) {
  if (!pb) return AVERROR(EINVAL);
  *pb = nullptr;
  if (const URLSchemeRecord* record = FindScheme(url)) {
    try {
      return OpenSchemeIO(record, pb, url, flags, interrupt, options);
    } catch (const std::bad_alloc&) {
      return AVERROR(ENOMEM);
    }
  }
  return avformat.avio_open2(pb, url, flags, interrupt, options);
}

int CloseIO(AVIOContext** pb) {
  if (!pb || !*pb) return 0;
  SchemeIO* io = nullptr;
  {
    std::lock_guard lock(ioMutex);
    auto it = schemeConnections.find(*pb);
    if (it != schemeConnections.end()) {
      io = it->second;
      schemeConnections.erase(it);
    }
  }
  if (!io) return avformat.avio_closep(pb);
  AVIOContext* ctx = *pb;
  if (ctx->write_flag) avformat.avio_flush(ctx);
  const int ret = ctx->error;
  CloseScheme(io);
  avutil.av_freep(&ctx->buffer);
  avformat.avio_context_free(pb);
  FreeSchemeIO(io);
  return ret;
}

}  // namespace avlib
