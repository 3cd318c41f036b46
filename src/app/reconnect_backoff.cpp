/*
 * NextWait doubles the wait from FirstDelay (1 s, 2 s, 4 s and so on, capped at 30 s by default)
 * and shortens a wait so that it ends by brokeAt_ + Limit.
 */
#include "reconnect_backoff.h"

#include <algorithm>

std::optional<std::chrono::milliseconds> TReconnectBackoff::NextWait(Clock::time_point now) {
  if (!broken_) {
    broken_ = true;
    brokeAt_ = now;
    next_ = FirstDelay;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(brokeAt_ + Limit - now);
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  const std::chrono::milliseconds wait = std::min(next_, left);
  next_ = std::min(next_ * 2, std::max(kMaxDelay, FirstDelay));
  return wait;
}
