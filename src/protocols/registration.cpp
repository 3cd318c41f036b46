// Making the program's URL schemes and formats known to its registry.
#include "protocols/protocols.h"
#include "protocols/schemes.h"

namespace protocols {

void RegisterProtocols() {
  // The registry keeps each record once, so calling again changes nothing.
  avlib::AddURLScheme(&kStreamScheme);
  avlib::AddURLScheme(&kBufferScheme);
  avlib::AddURLScheme(&kDownloadScheme);
  avlib::AddInputFormat(&kAirInputFormat);
  avlib::AddOutputFormat(&kLiveFormat);
}

}  // namespace protocols
