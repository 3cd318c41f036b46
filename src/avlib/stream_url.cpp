// Object addresses in "stream:" URLs.
#include <cerrno>
#include <cstdlib>

#include "avlib/avlib.h"

namespace avlib {

int64_t StreamUrlToKey(const std::string& url) {
  std::string rest = url;
  const size_t scheme = rest.find("stream:");
  if (scheme != std::string::npos) rest.erase(scheme, 7);
  // A trailing extension: from the last '.' that comes after any path or drive separator.
  const size_t dot = rest.rfind('.');
  const size_t separator = rest.find_last_of("/\\:");
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) rest.erase(dot);

  errno = 0;
  char* end = nullptr;
  const long long value = rest.empty() ? 0 : std::strtoll(rest.c_str(), &end, 10);
  if (rest.empty() || *end != '\0' || errno == ERANGE || rest.find_first_of(" \t\r\n") != std::string::npos)
    throw platform::EConvertError("'" + rest + "' is not a valid integer value");
  return value;
}

}  // namespace avlib
