// The clock primitives: value, pause, obsolescence by the queue's serial, speed,
// and following a slave clock.
#include <gtest/gtest.h>

#include <cmath>

#include "avlib/avlib.h"
#include "player/clock.h"

namespace {

using namespace player;

constexpr double kTolerance = 0.05;  // seconds of scheduling slack

class ClockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { avlib::LoadAVLibraries(); }
  void SetUp() override { q_.Start(); }  // serial 1
  avlib::TAVPacketQueue q_{nullptr};
};

TEST_F(ClockTest, NaNUntilSetForTheQueueSerialThenObsoleteAfterAFlush) {
  TClock c;
  EXPECT_TRUE(std::isnan(GetClock(c)));  // never initialised
  InitClock(c, q_.SerialPtr());
  EXPECT_TRUE(std::isnan(GetClock(c)));  // serial -1
  EXPECT_EQ(ClockSerial(c), -1);
  EXPECT_EQ(ClockSpeed(c), 1.0);

  SetClockAt(c, 10.0, q_.Serial(), NowSeconds() - 2.0);
  EXPECT_NEAR(GetClock(c), 12.0, kTolerance);  // runs on from the time it was set
  SetClock(c, 5.0, q_.Serial());
  EXPECT_NEAR(GetClock(c), 5.0, kTolerance);
  EXPECT_NEAR(ClockLastUpdated(c), NowSeconds(), kTolerance);
  q_.Flush();  // a seek: the clock's data is obsolete
  EXPECT_TRUE(std::isnan(GetClock(c)));
}

TEST_F(ClockTest, PausedClockReturnsItsPtsAndSpeedScalesTheElapsedTime) {
  TClock c;
  InitClock(c, q_.SerialPtr());
  SetClockAt(c, 3.0, q_.Serial(), NowSeconds() - 1.0);
  SetClockPaused(c, true);
  EXPECT_EQ(GetClock(c), 3.0);
  q_.Flush();
  EXPECT_EQ(GetClock(c), 3.0);  // even when obsolete
  SetClockPaused(c, false);
  EXPECT_TRUE(std::isnan(GetClock(c)));

  SetClockAt(c, 10.0, q_.Serial(), NowSeconds() - 2.0);
  SetClockSpeed(c, 0.5);  // re-bases at the current value, then sets the speed
  EXPECT_EQ(ClockSpeed(c), 0.5);
  EXPECT_EQ(ClockSerial(c), q_.Serial());
  EXPECT_NEAR(GetClock(c), 12.0, kTolerance);
  SetClockAt(c, 10.0, q_.Serial(), NowSeconds() - 2.0);
  EXPECT_NEAR(GetClock(c), 11.0, kTolerance);  // 2 s at half speed

  InitClock(c, q_.SerialPtr());  // back to normal speed, unpaused, unset
  EXPECT_EQ(ClockSpeed(c), 1.0);
  EXPECT_TRUE(std::isnan(GetClock(c)));
}

TEST_F(ClockTest, SyncToSlaveOnlyWhenInvalidOrMoreThanTenSecondsAway) {
  // The external clock follows a serial of its own; here it matches the slave's data.
  std::atomic<int> extSerial{q_.Serial()};
  TClock ext, slave;
  InitClock(ext, &extSerial);
  InitClock(slave, q_.SerialPtr());

  SyncClockToSlave(ext, slave);  // slave invalid: nothing changes
  EXPECT_TRUE(std::isnan(GetClock(ext)));

  SetClock(slave, 100.0, q_.Serial());
  SyncClockToSlave(ext, slave);  // ext invalid: takes the slave's value and serial
  EXPECT_NEAR(GetClock(ext), 100.0, kTolerance);
  EXPECT_EQ(ClockSerial(ext), q_.Serial());

  SetClock(slave, 109.0, q_.Serial());
  SyncClockToSlave(ext, slave);  // 9 s apart: kept
  EXPECT_NEAR(GetClock(ext), 100.0, kTolerance);
  SetClock(slave, 111.0, q_.Serial());
  SyncClockToSlave(ext, slave);  // 11 s apart: follows
  EXPECT_NEAR(GetClock(ext), 111.0, kTolerance);
  SetClock(slave, 90.0, q_.Serial());
  SyncClockToSlave(ext, slave);  // 21 s behind: follows too
  EXPECT_NEAR(GetClock(ext), 90.0, kTolerance);
}

}  // namespace
