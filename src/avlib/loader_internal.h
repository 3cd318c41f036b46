// What the loader's tests look at besides the public interface.
#pragma once

#include "platform/platform.h"

namespace avlib {

// How often the once-per-process set-up has run.
int InitializationRuns();
// The handle of a media library by binding order (0..6), or of the tool library (7).
platform::LibHandle LoadedHandle(int index);

}  // namespace avlib
