// Runs code that may throw where nothing may unwind: inside FFmpeg's C code,
// and in the functions the tool library calls as C. An exception is logged as
// "SCOPE: WHAT failed: REASON" (or "WHAT failed: REASON" without a scope) and
// the call gives `failed` instead.
#pragma once

#include <exception>

#include "avlib/avlib.h"

namespace avlib {

template <typename Result, typename Call>
Result Guarded(Result failed, const char* scope, const char* what, Call&& call) noexcept {
  // Logged inside the handlers: the exception, and its message, end with them.
  const auto log = [&](const char* reason) {
    if (!avutil.av_log) return;
    if (scope) avutil.av_log(nullptr, AV_LOG_ERROR, "%s: %s failed: %s\n", scope, what, reason);
    else avutil.av_log(nullptr, AV_LOG_ERROR, "%s failed: %s\n", what, reason);
  };
  try {
    return call();
  } catch (const std::exception& e) {
    log(e.what());
  } catch (...) {
    log("unknown exception");
  }
  return failed;
}

}  // namespace avlib
