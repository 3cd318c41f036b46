// The capture devices' input-format records, for their registration.
#pragma once

#include "avlib/avlib.h"

namespace devices {

extern const AVInputFormat kBitmapCapFormat;   // "bmpcap"
extern const AVInputFormat kBitmapCap2Format;  // "bmpcap2"
extern const AVInputFormat kScreenCaptureFormat;  // "gdi2"

}  // namespace devices
