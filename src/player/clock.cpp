// TClock primitives: each operation takes the clock's own lock,
// so a value and its serial are always read and written together.
#include "player/clock.h"

#include <cmath>
#include <limits>

#include "avlib/avlib.h"

namespace player {

namespace {

// The value GetClockLocked gives for an obsolete clock. InitClock also sets pts to it, so a clock
// reads NaN until it is first set.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// How far apart SyncClockToSlave lets the two clocks drift before it resets the master.
constexpr double kNoSyncThreshold = 10.0;  // seconds

// c.lock held.
double GetClockLocked(const TClock& c) {
  if (c.paused) return c.pts;
  // A clock with no queue to follow, or whose queue has moved on to a newer serial, is obsolete.
  if (!c.queue_serial || c.queue_serial->load() != c.serial.load()) return kNaN;
  const double time = NowSeconds();
  // Time since the last set runs at `speed`. For example, pts 5 set at 100 gives drift -95. At 102
  // with speed 1 that is 7; with speed 0.5 it is 7 - 2*0.5 = 6.
  return c.pts_drift + time - (time - c.last_updated) * (1.0 - c.speed);
}

// c.lock held.
void SetClockAtLocked(TClock& c, double pts, int serial, double time) {
  c.pts = pts;
  c.last_updated = time;
  // Storing the drift lets GetClockLocked add the current time instead of computing the elapsed
  // time.
  c.pts_drift = pts - time;
  c.serial = serial;
}

}  // namespace

double NowSeconds() { return static_cast<double>(avlib::avutil.av_gettime_relative()) / 1000000.0; }

double GetClock(const TClock& c) {
  std::lock_guard<std::mutex> lock(c.lock);
  return GetClockLocked(c);
}

int ClockSerial(const TClock& c) {
  std::lock_guard<std::mutex> lock(c.lock);
  return c.serial;
}

double ClockSpeed(const TClock& c) {
  std::lock_guard<std::mutex> lock(c.lock);
  return c.speed;
}

double ClockLastUpdated(const TClock& c) {
  std::lock_guard<std::mutex> lock(c.lock);
  return c.last_updated;
}

void SetClockAt(TClock& c, double pts, int serial, double time) {
  std::lock_guard<std::mutex> lock(c.lock);
  SetClockAtLocked(c, pts, serial, time);
}

void SetClock(TClock& c, double pts, int serial) { SetClockAt(c, pts, serial, NowSeconds()); }

void SetClockSpeed(TClock& c, double speed) {
  std::lock_guard<std::mutex> lock(c.lock);
  // Re-basing first makes the time already elapsed count at the old speed. The new speed then
  // applies only from now, not back to last_updated.
  SetClockAtLocked(c, GetClockLocked(c), c.serial, NowSeconds());
  c.speed = speed;
}

void SetClockPaused(TClock& c, bool paused) {
  std::lock_guard<std::mutex> lock(c.lock);
  c.paused = paused;
}

void InitClock(TClock& c, const std::atomic<int>* queue_serial) {
  std::lock_guard<std::mutex> lock(c.lock);
  c.speed = 1.0;
  c.paused = false;
  c.queue_serial = queue_serial;
  // Serial -1 and pts NaN make the clock read NaN until it is first set.
  SetClockAtLocked(c, kNaN, -1, NowSeconds());
}

void SyncClockToSlave(TClock& c, const TClock& slave) {
  // Each clock's lock is taken on its own, never both at once. The slave's value and serial are
  // read under one lock so they match.
  const double clock = GetClock(c);
  double slaveClock;
  int slaveSerial;
  {
    std::lock_guard<std::mutex> lock(slave.lock);
    slaveClock = GetClockLocked(slave);
    slaveSerial = slave.serial;
  }
  // For example, master 3 and slave 15 differ by 12 > 10, so the master jumps to 15. A NaN master
  // is always reset.
  if (!std::isnan(slaveClock) && (std::isnan(clock) || std::fabs(clock - slaveClock) > kNoSyncThreshold))
    SetClock(c, slaveClock, slaveSerial);
}

}  // namespace player
