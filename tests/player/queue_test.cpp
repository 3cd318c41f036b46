// The packet queue and the frame queue, on the real media libraries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "avlib/avlib.h"
#include "player/frame_queue.h"

namespace {

using avlib::TAVPacketQueue;
using player::TFrameQueue;
using player::TVideoFrame;

class QueueTest : public ::testing::Test {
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

// ---- Packet queue -----------------------------------------------------------------

TEST_F(QueueTest, FreshQueueIsAbortedAndRefusesPutsFreeingThePacket) {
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

TEST_F(QueueTest, SizeCountsSixteenBytesPerPacketAndSerialsFollowFlushAndStart) {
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

TEST_F(QueueTest, BlockingGetEndsWithAPutOrAnAbortFromAnotherThread) {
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

TEST_F(QueueTest, TimedGetGivesUpAfterItsTimeButEndsWithAPutOrAnAbort) {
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

// ---- Frame queue ------------------------------------------------------------------

TEST_F(QueueTest, FrameQueueSizeIsCappedAtSixteen) {
  TAVPacketQueue q(nullptr);
  EXPECT_EQ(TFrameQueue(&q, 20, 0).max_size(), 16);
  EXPECT_EQ(TFrameQueue(&q, 16, 0).max_size(), 16);
  EXPECT_EQ(TFrameQueue(&q, 9, 1).max_size(), 9);
}

TEST_F(QueueTest, KeepLastKeepsTheShownEntryUntilTheNextOne) {
  TAVPacketQueue q(nullptr);
  q.Start();
  TFrameQueue fq(&q, 3, 1);
  EXPECT_EQ(fq.peek_readable(false), nullptr);  // empty: null at once
  for (int i = 0; i < 2; ++i) {
    TVideoFrame* vp = fq.peek_writable();
    ASSERT_NE(vp, nullptr);
    vp->serial = q.Serial();
    vp->pos = 100 + i;
    fq.push();
  }
  EXPECT_EQ(fq.size(), 2);
  EXPECT_EQ(fq.last_pos(), -1);  // nothing shown yet
  TVideoFrame* first = fq.peek_readable(false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->pos, 100);

  fq.next();  // only marks the entry as shown
  EXPECT_EQ(fq.size(), 2);
  EXPECT_EQ(fq.nb_remaining(), 1);
  EXPECT_EQ(fq.peek_last(), first);
  EXPECT_EQ(fq.last_pos(), 100);
  EXPECT_EQ(fq.peek_readable(false)->pos, 101);

  fq.next();  // releases the first entry; the second becomes the shown one
  EXPECT_EQ(fq.size(), 1);
  EXPECT_EQ(fq.nb_remaining(), 0);
  EXPECT_EQ(fq.last_pos(), 101);
  EXPECT_EQ(fq.peek_readable(false), nullptr);
  q.Flush();  // the shown entry belongs to an old serial now
  EXPECT_EQ(fq.last_pos(), -1);

  // Without keep_last, next releases at once.
  TFrameQueue plain(&q, 2, 0);
  plain.peek_writable();
  plain.push();
  plain.next();
  EXPECT_EQ(plain.size(), 0);
  EXPECT_EQ(plain.rindex_shown, 0);
  EXPECT_EQ(plain.rindex, 1);
}

TEST_F(QueueTest, AbortedPacketQueueEndsEveryFrameQueueWait) {
  TAVPacketQueue q(nullptr);
  q.Start();
  TFrameQueue fq(&q, 2, 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(fq.peek_writable(), nullptr);
    fq.push();
  }

  // A writer waiting for room on the full queue is released by `release`;
  // returns what peek_writable gave it.
  auto releasedWriter = [&fq](const std::function<void()>& release) {
    std::atomic<bool> done{false};
    TVideoFrame* got = nullptr;
    std::thread writer([&] {
      got = fq.peek_writable();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    release();
    writer.join();
    return got;
  };
  // The reader releasing an entry makes room...
  EXPECT_NE(releasedWriter([&fq] { fq.next(); }), nullptr);
  fq.push();
  // ...an abort of the packet queue and a signal end the wait without one.
  EXPECT_EQ(releasedWriter([&] {
              q.Abort();
              fq.signal();
            }),
            nullptr);

  // Entries are queued, but an aborted packet queue makes them unreadable.
  EXPECT_EQ(fq.nb_remaining(), 2);
  EXPECT_EQ(fq.peek_readable(false), nullptr);
  EXPECT_EQ(fq.peek_readable(true), nullptr);
  fq.flush();  // does nothing while aborted
  EXPECT_EQ(fq.size(), 2);
}

}  // namespace
