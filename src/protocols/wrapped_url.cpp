// The URL inside a wrapping scheme's URL.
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

}  // namespace protocols
