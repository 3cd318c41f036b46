// Object addresses as URL text: naming a registered object, and reading a
// name back only as a whole decimal number that is currently registered.
#include <charconv>
#include <cstring>

#include "avlib/avlib.h"

namespace avlib {

void* ResolveUrlObjectText(const char* text, const char* kind) {
  if (!text || !*text) return nullptr;
  const char* end = text + std::strlen(text);
  uint64_t address = 0;
  // Digits only: no sign, blanks or trailing text; a value past 64 bits fails.
  const auto [stop, error] = std::from_chars(text, end, address);
  if (error != std::errc() || stop != end || *text < '0' || *text > '9') return nullptr;
  return ResolveUrlObject(static_cast<int64_t>(address), kind);
}

TUrlObject::TUrlObject(const void* object, const char* kind)
    : object_(object), address_(std::to_string(reinterpret_cast<uintptr_t>(object))) {
  RegisterUrlObject(object_, kind);
}

TUrlObject::~TUrlObject() { UnregisterUrlObject(object_); }

}  // namespace avlib
