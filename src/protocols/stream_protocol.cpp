// "stream:<address>[.ext]": reads, writes and seeks an in-process stream that
// was registered under that address (TStreamUrl). An encrypted network stream
// gets its network connection from here; an async stream may grow while it
// is read, so its size is unknown and only the part written so far can be
// reached.
#include <exception>

#include "protocols/protocols.h"
#include "protocols/schemes.h"

namespace protocols {

namespace {

using avlib::URLSchemeContext;

// The connection's private block.
struct StreamConnection {
  AVIOContext* inner;          // the encrypted stream's network connection; else empty
  platform::TStream* stream;   // the caller's; borrowed for the life of the connection
};

StreamConnection* Connection(URLSchemeContext* h) { return static_cast<StreamConnection*>(h->priv_data); }

// The caller's stream code runs inside the media library's calls: what it
// throws is logged and becomes an I/O error there.
template <typename Call>
auto Guarded(const char* what, Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "stream: %s failed: %s\n", what, e.what());
  } catch (...) {
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "stream: %s failed\n", what);
  }
  return AVERROR(EIO);
}

// The registered stream the URL names. A number is only looked up among the
// registered streams, never followed.
platform::TStream* ResolveStream(const char* url) {
  int64_t key = 0;
  try {
    key = avlib::StreamUrlToKey(url);
  } catch (const platform::EConvertError&) {
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "stream: '%s' names no stream (expected stream:<number>[.ext])\n",
                         url);
    return nullptr;
  }
  auto* stream = static_cast<platform::TStream*>(avlib::ResolveUrlObject(key, "stream"));
  if (!stream)
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "stream: no stream is registered at %lld\n",
                         static_cast<long long>(key));
  return stream;
}

int StreamOpen(URLSchemeContext* h, const char* url, int flags, AVDictionary** options) {
  StreamConnection* c = Connection(h);
  c->stream = ResolveStream(url ? url : "");
  if (!c->stream) return AVERROR(EINVAL);
  if (auto* aes = dynamic_cast<TAVAESNetStream*>(c->stream)) {
    const int ret = avlib::OpenIO(&c->inner, aes->Url().c_str(), flags, &h->interrupt_callback, options);
    if (ret < 0) return ret;
    aes->SetHandle(c->inner);
    return 0;
  }
  // Every open reads from the start, wherever the stream was left.
  const int64_t start =
      Guarded("seeking to the start", [&] { return c->stream->Seek(0, platform::TSeekOrigin::soBeginning); });
  return start < 0 ? AVERROR(EIO) : 0;
}

int StreamRead(URLSchemeContext* h, unsigned char* buf, int size) {
  StreamConnection* c = Connection(h);
  const int n = Guarded("reading", [&] {
    // A wait for an async stream's data ends as soon as the reader is stopped.
    if (auto* async = dynamic_cast<TAVAsyncStream*>(c->stream))
      return async->ReadInterruptible(buf, size, &h->interrupt_callback);
    return c->stream->Read(buf, size);
  });
  return n == 0 ? AVERROR_EOF : n;
}

int StreamWrite(URLSchemeContext* h, const unsigned char* buf, int size) {
  StreamConnection* c = Connection(h);
  return Guarded("writing", [&] { return c->stream->Write(buf, size); });
}

int64_t StreamSeek(URLSchemeContext* h, int64_t pos, int whence) {
  StreamConnection* c = Connection(h);
  if (c->inner) return avlib::avformat.avio_seek(c->inner, pos, whence);
  auto* async = dynamic_cast<TAVAsyncStream*>(c->stream);
  return Guarded("seeking", [&]() -> int64_t {
    switch (whence) {
      case SEEK_SET:
        // Only what has been written so far can be reached.
        if (async && async->Size() < pos) return -1;
        return c->stream->Seek(pos, platform::TSeekOrigin::soBeginning);
      case SEEK_CUR:
        return c->stream->Seek(pos, platform::TSeekOrigin::soCurrent);
      case SEEK_END:
        return async ? -1 : c->stream->Seek(pos, platform::TSeekOrigin::soEnd);
      case AVSEEK_SIZE:
        return async ? -1 : c->stream->Size();
      default:
        return AVERROR(EINVAL);
    }
  });
}

int StreamClose(URLSchemeContext* h) {
  StreamConnection* c = Connection(h);
  if (c->inner) {
    if (auto* aes = dynamic_cast<TAVAESNetStream*>(c->stream)) aes->SetHandle(nullptr);
    avlib::CloseIO(&c->inner);
  }
  return 0;
}

int StreamFileHandle(URLSchemeContext* h) {
  return static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Connection(h)->stream)));
}

}  // namespace

const avlib::URLSchemeRecord kStreamScheme = {
    "stream",     StreamOpen,       StreamRead, StreamWrite, StreamSeek, StreamClose, StreamFileHandle,
    sizeof(StreamConnection), "stream,http,https,tls,rtp,tcp,udp,crypto"};

}  // namespace protocols
