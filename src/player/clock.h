// TClock: a clock that runs from the last time it was set, at a speed, and
// that is obsolete (NaN) while the packet queue it follows has moved on to a
// newer serial. Each clock has a small lock of its own, so the mixer thread,
// the refresh thread, the read thread and the UI thread may all use it.
#pragma once

#include <atomic>
#include <mutex>

namespace player {

struct TClock {
  // Guarded by lock.
  double pts = 0;           // value at last_updated
  double pts_drift = 0;     // pts - last_updated
  double last_updated = 0;  // seconds, monotonic
  double speed = 1.0;
  // Serial of the data that last set the clock; written under lock. Atomic so
  // a clock may follow its own serial (queue_serial = &serial: never obsolete).
  std::atomic<int> serial{-1};
  bool paused = false;
  const std::atomic<int>* queue_serial = nullptr;  // the packet queue's serial it follows
  mutable std::mutex lock;
};

// The monotonic time in seconds (microsecond resolution).
double NowSeconds();

// The value now; `paused` gives pts; NaN when obsolete or before InitClock.
double GetClock(const TClock& c);
int ClockSerial(const TClock& c);
double ClockSpeed(const TClock& c);
double ClockLastUpdated(const TClock& c);
void SetClockAt(TClock& c, double pts, int serial, double time);
void SetClock(TClock& c, double pts, int serial);  // at NowSeconds()
void SetClockSpeed(TClock& c, double speed);        // re-bases, then sets the speed
void SetClockPaused(TClock& c, bool paused);
void InitClock(TClock& c, const std::atomic<int>* queue_serial);
// Sets `c` to `slave` when the slave is valid and `c` is invalid or more
// than 10 s away from it.
void SyncClockToSlave(TClock& c, const TClock& slave);

}  // namespace player
