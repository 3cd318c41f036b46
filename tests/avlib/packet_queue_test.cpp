// The packet queue, on the real media libraries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "avlib/avlib.h"

namespace {

using avlib::TAVPacketQueue;

class PacketQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { avlib::LoadAVLibraries(); }
  void SetUp() override { pkt_ = avlib::avcodec.av_packet_alloc(); }
  void TearDown() override { avlib::avcodec.av_packet_free(&pkt_); }

  // A packet of `size` bytes whose first byte is `tag`, in pkt_.
  AVPacket* MakePacket(int size, uint8_t tag) {
    EXPECT_EQ(avlib::avcodec.av_new_packet(pkt_, size), 0);
    pkt_->data[0] = tag;
    return pkt_;
  }

  AVPacket* pkt_ = nullptr;
};

TEST_F(PacketQueueTest, FreshQueueIsAbortedAndRefusesPutsFreeingThePacket) {
  TAVPacketQueue q(nullptr);
  EXPECT_TRUE(q.AbortRequest());
  EXPECT_EQ(q.Serial(), 0);
  EXPECT_EQ(q.Get(pkt_, 0, nullptr), -1);
  EXPECT_EQ(q.Get(pkt_, 1, nullptr), -1);  // returns at once although blocking
  // The refused packet's content is freed (AddressSanitizer reports a leak otherwise).
  EXPECT_EQ(q.Put(MakePacket(100, 1)), -1);
  EXPECT_EQ(pkt_->data, nullptr);
  EXPECT_EQ(pkt_->buf, nullptr);
  EXPECT_EQ(q.NbPackets(), 0);
  EXPECT_EQ(q.Size(), 0);
}

TEST_F(PacketQueueTest, SizeCountsSixteenBytesPerPacketAndSerialsFollowFlushAndStart) {
  TAVPacketQueue q(nullptr);
  q.Flush();  // an empty queue still starts a new serial
  EXPECT_EQ(q.Serial(), 1);
  q.Start();
  EXPECT_FALSE(q.AbortRequest());
  EXPECT_EQ(q.Serial(), 2);

  MakePacket(100, 1)->duration = 7;
  ASSERT_EQ(q.Put(pkt_), 0);
  EXPECT_EQ(pkt_->data, nullptr);  // moved into the queue
  EXPECT_EQ(q.NbPackets(), 1);
  EXPECT_EQ(q.Size(), 116);
  EXPECT_EQ(q.Duration(), 7);
  int serial = -1;
  ASSERT_EQ(q.Get(pkt_, 0, &serial), 1);
  EXPECT_EQ(pkt_->size, 100);
  EXPECT_EQ(pkt_->data[0], 1);
  EXPECT_EQ(serial, 2);
  EXPECT_EQ(q.NbPackets(), 0);
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.Duration(), 0);
  avlib::avcodec.av_packet_unref(pkt_);

  // A packet queued before a flush is dropped; one queued after it carries the new serial.
  ASSERT_EQ(q.Put(MakePacket(10, 2)), 0);
  q.Flush();
  EXPECT_EQ(q.NbPackets(), 0);
  EXPECT_EQ(q.Size(), 0);
  ASSERT_EQ(q.Put(MakePacket(20, 3)), 0);
  // A null packet (drain request) for stream 4.
  ASSERT_EQ(q.put_nullpacket(pkt_, 4), 0);
  EXPECT_EQ(q.Size(), 20 + 16 + 16);
  ASSERT_EQ(q.Get(pkt_, 1, &serial), 1);
  EXPECT_EQ(pkt_->data[0], 3);
  EXPECT_EQ(serial, 3);
  avlib::avcodec.av_packet_unref(pkt_);
  ASSERT_EQ(q.Get(pkt_, 1, &serial), 1);
  EXPECT_EQ(pkt_->data, nullptr);
  EXPECT_EQ(pkt_->size, 0);
  EXPECT_EQ(pkt_->stream_index, 4);
  EXPECT_EQ(q.Get(pkt_, 0, &serial), -1);  // empty, not blocking

  // A queue destroyed with packets in it frees them.
  ASSERT_EQ(q.Put(MakePacket(30, 5)), 0);
}

TEST_F(PacketQueueTest, BlockingGetEndsWithAPutOrAnAbortFromAnotherThread) {
  TAVPacketQueue q(nullptr);
  q.Start();
  AVPacket* got = avlib::avcodec.av_packet_alloc();
  std::atomic<int> result{0};
  std::thread consumer([&] { result = q.Get(got, 1, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), 0);  // still waiting
  ASSERT_EQ(q.Put(MakePacket(8, 9)), 0);
  consumer.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(got->data[0], 9);
  avlib::avcodec.av_packet_unref(got);

  result = 0;
  consumer = std::thread([&] { result = q.Get(got, 1, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), 0);
  q.Abort();
  consumer.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(q.Put(MakePacket(8, 9)), -1);
  avlib::avcodec.av_packet_free(&got);
}

TEST_F(PacketQueueTest, TimedGetGivesUpAfterItsTimeButEndsWithAPutOrAnAbort) {
  TAVPacketQueue q(nullptr);
  EXPECT_EQ(q.GetFor(pkt_, std::chrono::seconds(10), nullptr), -1);  // aborted: at once
  q.Start();
  EXPECT_EQ(q.GetFor(pkt_, std::chrono::milliseconds(20), nullptr), 0);  // nothing came
  ASSERT_EQ(q.Put(MakePacket(8, 3)), 0);
  int serial = -1;
  EXPECT_EQ(q.GetFor(pkt_, std::chrono::milliseconds(20), &serial), 1);
  EXPECT_EQ(pkt_->data[0], 3);
  EXPECT_EQ(serial, q.Serial());
  EXPECT_EQ(q.NbPackets(), 0);
  avlib::avcodec.av_packet_unref(pkt_);

  AVPacket* got = avlib::avcodec.av_packet_alloc();
  std::atomic<int> result{2};
  std::thread consumer([&] { result = q.GetFor(got, std::chrono::seconds(60), nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), 2);  // still waiting
  q.Abort();
  consumer.join();
  EXPECT_EQ(result.load(), -1);
  avlib::avcodec.av_packet_free(&got);
}

}  // namespace
