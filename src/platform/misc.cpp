// Formatting, the debug log and the floating-point mode.
#include "platform.h"

#include <QLoggingCategory>
#include <cfenv>
#include <cstdarg>

namespace platform {

namespace {
// Off unless enabled, e.g. QT_LOGGING_RULES="parlivox.debuglog.debug=true".
Q_LOGGING_CATEGORY(lcDebug, "parlivox.debuglog", QtWarningMsg)
}  // namespace

// Measures first on a copy of the arguments, because a va_list is used up by one pass, then
// formats into a string of exactly that length. The size + 1 lets vsnprintf put its terminator in
// the string's own final null slot. A negative measure (an encoding error) gives an empty string.
std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

// Every byte at or below the space counts as blank, so tabs, CR and LF go while UTF-8 multibyte
// bytes (all above 0x7F) stay: "  a b\r\n" becomes "a b".
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

void DebugLog(const std::string& line) { qCDebug(lcDebug, "%s", line.c_str()); }

void MaskFpuExceptions() { fedisableexcept(FE_ALL_EXCEPT); }

}  // namespace platform
