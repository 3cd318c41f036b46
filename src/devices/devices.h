// devices: the program's capture devices, input formats found by name by the
// player (InputFormat) and the converter (InputFormats):
//   "gdi2"     screenshots of a rectangle of the X11 screen, read from a
//              host region object at every packet so the rectangle can move;
//   "bmpcap"   a snapshot of a host bitmap per packet;
//   "bmpcap2"  a finished bitmap asked of the host through its callback.
// A URL names the host object by its decimal address; it is resolved only
// through the program's registry of in-process objects.
#pragma once

#include "platform/platform.h"

namespace devices {

// Adds "bmpcap", "bmpcap2" and "gdi2" to the program's registry; seen once
// the media libraries are bound. The player and the converter call it when
// they are made; calling it again does nothing.
void RegisterDevices();

// ---- Screen capture ("gdi2") ---------------------------------------------------

// ---- Bitmap capture ("bmpcap", "bmpcap2") -----------------------------------------

}  // namespace devices
