// TStreamUrl: names an in-process stream by a "stream:" URL for as long as it lives.
#include <cstdint>

#include "avlib/avlib.h"
#include "protocols/protocols.h"

namespace protocols {

TStreamUrl::TStreamUrl(platform::TStream& stream, const std::string& extension) : stream_(stream) {
  const platform::TStream* object = &stream_;
  avlib::RegisterUrlObject(object, "stream");
  url_ = "stream:" + std::to_string(reinterpret_cast<uintptr_t>(object));
  // Only a last extension survives the URL's parsing, so only that is kept ("mp4", ".mp4", "x.mp4").
  const size_t cut = extension.find_last_of("./\\:");
  const std::string hint = cut == std::string::npos ? extension : extension.substr(cut + 1);
  if (!hint.empty()) url_ += "." + hint;
}

TStreamUrl::~TStreamUrl() { avlib::UnregisterUrlObject(&stream_); }

}  // namespace protocols
