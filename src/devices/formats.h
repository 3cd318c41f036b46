// The capture devices' format records, for their registration.
#pragma once

#include "avlib/avlib.h"

namespace devices {

extern const AVInputFormat kScreenCaptureFormat;  // "gdi2"

}  // namespace devices
