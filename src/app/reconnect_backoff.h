// When the window tries again to open a live stream that broke off: the waits
// between tries and the limit after which it gives up.
#pragma once

#include <chrono>
#include <optional>

class TReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // The first wait; each further wait doubles, up to kMaxDelay.
  std::chrono::milliseconds FirstDelay{std::chrono::seconds(1)};
  // Time from the break after which no try starts any more.
  std::chrono::milliseconds Limit{std::chrono::minutes(10)};
  static constexpr std::chrono::milliseconds kMaxDelay{std::chrono::seconds(30)};

  // The wait before the next try after a break or a failed try at `now`; the
  // first call after Reset starts the count of the limit. Empty once the limit
  // has passed: time to give up. No wait ends beyond the limit.
  std::optional<std::chrono::milliseconds> NextWait(Clock::time_point now);
  // The stream runs again: the next break starts over with FirstDelay.
  void Reset() { broken_ = false; }
  // Between a break and the stream running again (or Reset).
  bool Active() const { return broken_; }

 private:
  bool broken_ = false;
  Clock::time_point brokeAt_;
  std::chrono::milliseconds next_{0};
};
