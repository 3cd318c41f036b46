// The "stream:" and "air" URLs, built on the registry's URL objects.
#include "avlib/avlib.h"
#include "protocols/protocols.h"
#include "protocols/schemes.h"

namespace protocols {

TStreamUrl::TStreamUrl(platform::TStream& stream, const std::string& extension)
    : object_(std::make_unique<avlib::TUrlObject>(&stream, "stream")), url_("stream:" + object_->Address()) {
  // Only a last extension survives the URL's parsing, so only that is kept ("mp4", ".mp4", "x.mp4").
  const size_t cut = extension.find_last_of("./\\:");
  const std::string hint = cut == std::string::npos ? extension : extension.substr(cut + 1);
  if (!hint.empty()) url_ += "." + hint;
}

TStreamUrl::~TStreamUrl() = default;

TAirSourceUrl::TAirSourceUrl(const TAirAudioSource& source)
    : object_(std::make_unique<avlib::TUrlObject>(&source, kAirSourceKind)) {}
TAirSourceUrl::~TAirSourceUrl() = default;
const std::string& TAirSourceUrl::Url() const { return object_->Address(); }

}  // namespace protocols
