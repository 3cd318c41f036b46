// The player's master clock, audio following another master, and the external
// clock's speed for real-time sources, on an engine without a movie.
#include <gtest/gtest.h>

#include <cmath>

#include "avlib/avlib.h"
#include "player/engine.h"

namespace {

using namespace player;

class MasterClockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { avlib::LoadAVLibraries(); }
  void SetUp() override {
    e_.audioQ = std::make_unique<avlib::TAVPacketQueue>(nullptr);
    e_.audioQ->Start();
    InitClock(e_.audclk, e_.audioQ->SerialPtr());
    InitClock(e_.extclk, &e_.extclk.serial);
    e_.audioSrc.freq = 44100;
    e_.audioDiffAvgCoef = std::exp(std::log(0.01) / 20);
    e_.audioDiffThreshold = 8192.0 / (44100 * 4);
  }
  // Audio `drift` seconds ahead of the external master.
  void Drift(double drift) {
    const double now = NowSeconds();
    SetClockAt(e_.extclk, 100.0, 0, now);
    SetClockAt(e_.audclk, 100.0 + drift, e_.audioQ->Serial(), now);
  }
  void QueuePackets(int n) {
    for (int i = 0; i < n; ++i) {
      AVPacket* pkt = avlib::avcodec.av_packet_alloc();
      avlib::avcodec.av_new_packet(pkt, 10);
      e_.audioQ->Put(pkt);
      avlib::avcodec.av_packet_free(&pkt);
    }
  }

  PlayerEngine e_{nullptr};
};

TEST_F(MasterClockTest, TheMasterFollowsTheWantedClockAndTheOpenStreams) {
  struct Case {
    TAVClock wanted;
    bool audio, video;
    int master;  // 0 audio, 1 video, 2 external
  };
  for (const Case& c : {Case{clAudio, true, true, 0}, Case{clAudio, false, true, 2}, Case{clVideo, true, false, 0},
                        Case{clVideo, true, true, 1}, Case{clExternal, true, true, 2}}) {
    e_.clockType = c.wanted;
    e_.hasAudio = c.audio;
    e_.hasVideo = c.video;
    EXPECT_EQ(e_.GetMasterSyncType(), c.master) << c.wanted << c.audio << c.video;
  }
}

TEST_F(MasterClockTest, AudioIsStretchedByAtMostTenPercentOnceTheDriftIsAveraged) {
  e_.clockType = clExternal;
  e_.hasAudio = true;
  Drift(0.5);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(e_.SynchronizeAudio(1024), 1024) << i;  // not trusted yet
  EXPECT_EQ(e_.SynchronizeAudio(1024), 1126);  // 1024 x 110 div 100
  Drift(-0.5);
  EXPECT_EQ(e_.SynchronizeAudio(1024), 921);  // 1024 x 90 div 100
  // A drift of 12 s is no drift to correct: the averaging starts again.
  Drift(12);
  EXPECT_EQ(e_.SynchronizeAudio(1024), 1024);
  Drift(0.5);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(e_.SynchronizeAudio(1024), 1024) << i;
  // With audio as the master nothing is corrected.
  e_.clockType = clAudio;
  EXPECT_EQ(e_.SynchronizeAudio(1024), 1024);
}

TEST_F(MasterClockTest, TheExternalClockSpeedStaysInItsRangeAndReturnsToOne) {
  e_.hasAudio = true;
  SetClock(e_.extclk, 0, 0);
  QueuePackets(2);  // starving: slower
  for (int i = 0; i < 200; ++i) e_.CheckExternalClockSpeed();
  EXPECT_NEAR(ClockSpeed(e_.extclk), 0.900, 1e-9);
  QueuePackets(10);  // 12 packets: faster
  for (int i = 0; i < 200; ++i) e_.CheckExternalClockSpeed();
  EXPECT_NEAR(ClockSpeed(e_.extclk), 1.010, 1e-9);
  e_.audioQ->Flush();
  QueuePackets(5);  // between 3 and 10: back towards 1.0 one step at a time
  SetClockSpeed(e_.extclk, 0.998);
  e_.CheckExternalClockSpeed();
  EXPECT_NEAR(ClockSpeed(e_.extclk), 0.999, 1e-9);
  e_.CheckExternalClockSpeed();
  EXPECT_NEAR(ClockSpeed(e_.extclk), 1.0, 1e-9);
}

}  // namespace
