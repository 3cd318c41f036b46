// TAVAsyncStream on its own: what a read gives while the stream is empty,
// filling or ended, and a reader and a writer on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "avlib/avlib.h"
#include "protocols/protocols.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocols::TAVAsyncStream;

namespace {

std::vector<uint8_t> Bytes(size_t count, uint8_t first = 0) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

void Write(TAVAsyncStream& s, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(s.Write(bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
}

// One read on a thread of its own: what it returned and how long it took.
struct TimedRead {
  int32_t result = 0;
  Clock::duration took{};
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64);
};

void ReadOnOtherThread(TAVAsyncStream& s, TimedRead& r, const AVIOInterruptCB* interrupt) {
  platform::SetThreadName("plv-test-read");
  const auto start = Clock::now();
  r.result = s.ReadInterruptible(r.bytes.data(), static_cast<int32_t>(r.bytes.size()), interrupt);
  r.took = Clock::now() - start;
}

}  // namespace

TEST(AsyncStreamTest, EmptyPollsWaitThenTryAgainAndTheTwelfthOfTheStreamsLifeEndsIt) {
  TAVAsyncStream s;
  EXPECT_EQ(s.WaitTimeout(), 100);
  EXPECT_TRUE(s.Retry());
  uint8_t buf[16];
  // Five empty polls, a successful read (which does not reset the count), six more.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.Read(buf, 16), AVERROR(EAGAIN));
  Write(s, Bytes(10));
  EXPECT_EQ(s.Read(buf, 16), 10);
  for (int i = 0; i < 6; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(s.Read(buf, 16), AVERROR(EAGAIN)) << i;
    EXPECT_GE(Clock::now() - start, 95ms) << "an empty poll waits WaitTimeout first";
  }
  EXPECT_EQ(s.Read(buf, 16), AVERROR_EOF);
  // The count starts again.
  EXPECT_EQ(s.Read(buf, 16), AVERROR(EAGAIN));

  TAVAsyncStream endless;
  endless.SetRetry(false);
  endless.SetWaitTimeout(5);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(endless.Read(buf, 16), AVERROR(EAGAIN)) << i;
}

TEST(AsyncStreamTest, TheEndMarkWinsOverUnreadDataAndWritesKeepTheReadersPosition) {
  TAVAsyncStream s;
  const std::vector<uint8_t> first = Bytes(500), more = Bytes(100, 200);
  Write(s, first);
  std::vector<uint8_t> buf(300);
  ASSERT_EQ(s.Read(buf.data(), 300), 300);
  EXPECT_EQ(buf, std::vector<uint8_t>(first.begin(), first.begin() + 300));

  // A write while the reader is at 300 appends and leaves it there.
  Write(s, more);
  EXPECT_EQ(s.Position(), 300);
  EXPECT_EQ(s.Size(), 600);
  ASSERT_EQ(s.Read(buf.data(), 100), 100);
  EXPECT_EQ(buf[0], first[300]);
  EXPECT_EQ(s.Position(), 400);

  // The end mark with 200 bytes unread: reads end at once.
  s.SetEOF(true);
  EXPECT_TRUE(s.IsEOF());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(s.Read(buf.data(), 100), AVERROR_EOF);
  EXPECT_EQ(s.Position(), 400);
}

// The reader waits without holding the stream: a writer gets through at once
// and wakes it, and so does the end mark; a stop ends the wait.
TEST(AsyncStreamTest, AWaitingReaderIsWokenByAWriteTheEndMarkOrItsInterrupt) {
  constexpr auto kLongWait = 20s;
  std::atomic<bool> stop{false};
  const AVIOInterruptCB interrupt = {[](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; },
                                     &stop};
  struct Case {
    const char* name;
    int32_t expected;
  };
  for (const Case& c : {Case{"write", 64}, Case{"end mark", AVERROR_EOF}, Case{"interrupt", AVERROR_EXIT}}) {
    SCOPED_TRACE(c.name);
    TAVAsyncStream s;
    s.SetWaitTimeout(static_cast<int32_t>(std::chrono::milliseconds(kLongWait).count()));
    stop = false;
    TimedRead r;
    std::thread reader(ReadOnOtherThread, std::ref(s), std::ref(r), &interrupt);
    std::this_thread::sleep_for(200ms);  // the reader is waiting by now
    const auto start = Clock::now();
    const std::vector<uint8_t> bytes = Bytes(64, 7);
    if (c.expected == 64) Write(s, bytes);
    if (c.expected == AVERROR_EOF) s.SetEOF(true);
    if (c.expected == AVERROR_EXIT) stop = true;
    const auto acted = Clock::now() - start;
    reader.join();
    EXPECT_EQ(r.result, c.expected);
    if (c.expected == 64) {
      EXPECT_EQ(r.bytes, bytes);
    }
    // Neither side waited for the reader's time-out.
    EXPECT_LT(acted, kLongWait / 4);
    EXPECT_LT(r.took, kLongWait / 4);
  }
}
