// "buffer:<url>": reads <url> in whole requests of up to 64 KiB; a request
// comes back short only at the end of the inner URL or on its error.
#include "protocols/schemes.h"

namespace protocols {

namespace {

using avlib::URLSchemeContext;

constexpr int kMaxPacketSize = 65536;

// The connection's private block.
struct BufferConnection {
  AVIOContext* inner;
};

AVIOContext*& Inner(URLSchemeContext* h) { return static_cast<BufferConnection*>(h->priv_data)->inner; }

int BufferOpen(URLSchemeContext* h, const char* url, int flags, AVDictionary** options) {
  const char* innerUrl = WrappedUrl(url, "buffer");
  if (!innerUrl) return AVERROR(EINVAL);
  h->max_packet_size = kMaxPacketSize;
  return avlib::OpenIO(&Inner(h), innerUrl, flags, &h->interrupt_callback, options);
}

// Fills the request from as many inner reads as it takes. When the inner
// connection ends or fails part-way, the bytes gathered are delivered and the
// next read reports the end or the error.
int BufferRead(URLSchemeContext* h, unsigned char* buf, int size) {
  int done = 0;
  while (done < size) {
    const int n = avlib::avformat.avio_read_partial(Inner(h), buf + done, size - done);
    if (n <= 0) {
      if (done > 0) return done;
      return n == 0 ? AVERROR_EOF : n;
    }
    done += n;
  }
  return done;
}

int64_t BufferSeek(URLSchemeContext* h, int64_t pos, int whence) {
  return SeekInner(Inner(h), pos, whence);
}

int BufferClose(URLSchemeContext* h) {
  avlib::CloseIO(&Inner(h));
  return 0;
}

}  // namespace

const avlib::URLSchemeRecord kBufferScheme = {
    "buffer", BufferOpen, BufferRead, nullptr, BufferSeek, BufferClose, nullptr, sizeof(BufferConnection), nullptr};

}  // namespace protocols
