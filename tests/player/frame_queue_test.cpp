// The frame queue, over a packet queue whose abort and serial it follows.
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

class FrameQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { avlib::LoadAVLibraries(); }
};

TEST_F(FrameQueueTest, FrameQueueSizeIsCappedAtSixteen) {
  TAVPacketQueue q(nullptr);
  EXPECT_EQ(TFrameQueue(&q, 20, 0).max_size(), 16);
  EXPECT_EQ(TFrameQueue(&q, 16, 0).max_size(), 16);
  EXPECT_EQ(TFrameQueue(&q, 9, 1).max_size(), 9);
}

TEST_F(FrameQueueTest, KeepLastKeepsTheShownEntryUntilTheNextOne) {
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

TEST_F(FrameQueueTest, AbortedPacketQueueEndsEveryFrameQueueWait) {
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
