// What the registry's files share inside avlib.
#pragma once

#include "avlib/avlib.h"

namespace avlib {

// The enabled scheme named by the URL's text before its first ':', or nullptr.
const URLSchemeRecord* FindScheme(const char* url);

}  // namespace avlib
