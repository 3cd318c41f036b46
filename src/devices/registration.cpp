// Making the program's capture devices known to its registry.
#include "devices/devices.h"
#include "devices/formats.h"

namespace devices {

void RegisterDevices() {
  // The registry keeps each record once, so calling again changes nothing.
  avlib::AddInputFormat(&kScreenCaptureFormat);
}

}  // namespace devices
