// Making the program's capture devices known to its registry.
#include "avlib/avlib.h"
#include "devices/devices.h"
#include "devices/formats.h"

namespace devices {

void RegisterDevices() {
  // The registry keeps each record once, so calling again changes nothing.
  avlib::AddInputFormat(&kBitmapCapFormat);
  avlib::AddInputFormat(&kBitmapCap2Format);
  avlib::AddInputFormat(&kScreenCaptureFormat);
}

}  // namespace devices
