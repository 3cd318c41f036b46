// Naming in-process objects by URL: the registration every such URL rests on,
// and the "stream:" and "air" URLs built on it.
#include <cstdint>

#include "avlib/avlib.h"
#include "protocols/protocols.h"
#include "protocols/schemes.h"

namespace protocols {

TUrlObject::TUrlObject(const void* object, const char* kind)
    : object_(object), address_(std::to_string(reinterpret_cast<uintptr_t>(object))) {
  avlib::RegisterUrlObject(object_, kind);
}

TUrlObject::~TUrlObject() { avlib::UnregisterUrlObject(object_); }

TStreamUrl::TStreamUrl(platform::TStream& stream, const std::string& extension)
    : object_(&stream, "stream"), url_("stream:" + object_.Address()) {
  // Only a last extension survives the URL's parsing, so only that is kept ("mp4", ".mp4", "x.mp4").
  const size_t cut = extension.find_last_of("./\\:");
  const std::string hint = cut == std::string::npos ? extension : extension.substr(cut + 1);
  if (!hint.empty()) url_ += "." + hint;
}

TAirSourceUrl::TAirSourceUrl(const TAirAudioSource& source) : object_(&source, kAirSourceKind) {}

}  // namespace protocols
