// Inside the protocols component: the records of its URL schemes, of the
// "air" input format and the "live" output format, and what the schemes
// that wrap another URL ("buffer:", "download:") share.
#pragma once

#include "avlib/avlib.h"

namespace protocols {

extern const avlib::URLSchemeRecord kStreamScheme;
extern const avlib::URLSchemeRecord kBufferScheme;
extern const avlib::URLSchemeRecord kDownloadScheme;
extern const AVInputFormat kAirInputFormat;
// The kind TAirAudioSource records are registered as.
extern const char kAirSourceKind[];
extern const AVOutputFormat kLiveFormat;

// The URL that `url` wraps: what follows its first strlen(scheme) + 1
// characters (the scheme's name and colon). Nothing when nothing follows;
// that is logged as the open's error.
const char* WrappedUrl(const char* url, const char* scheme);

// A seek of the wrapping scheme, done on its inner connection: the position,
// the size for AVSEEK_SIZE, or a negative error. Refused when the inner
// connection cannot seek.
int64_t SeekInner(AVIOContext* inner, int64_t pos, int whence);

}  // namespace protocols
