// The connection a wrapping scheme reads through: its URL inside the
// wrapper's, and its seeks.
#include <cstring>

#include "protocols/schemes.h"

namespace protocols {

const char* WrappedUrl(const char* url, const char* scheme) {
  const size_t prefix = std::strlen(scheme) + 1;
  if (url && std::strlen(url) > prefix) return url + prefix;
  avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "%s: '%s' names no URL to open (expected %s:<url>)\n", scheme,
                       url ? url : "", scheme);
  return nullptr;
}

int64_t SeekInner(AVIOContext* inner, int64_t pos, int whence) {
  // A connection that cannot seek (a live HTTP stream) would get there by
  // reading on and dropping what lies between, unseen by the wrapper: a
  // download would lose it, and on an endless stream the seek would never
  // end. Such seeks fail, as they do on the connection itself.
  if (whence != AVSEEK_SIZE && !(inner->seekable & AVIO_SEEKABLE_NORMAL)) return AVERROR(ENOSYS);
  return avlib::avformat.avio_seek(inner, pos, whence);
}

}  // namespace protocols
