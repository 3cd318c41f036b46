// Calls marshalled to the UI thread, and UI-thread waits that keep serving them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

TEST(Synchronize, RunsDirectlyOnTheUiThread) {
  ASSERT_TRUE(platform::IsUiThread());
  bool ran = false;
  // On the UI thread the call runs at once, so ran is already true with no event pumping.
  platform::Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Synchronize, WorkerCallRunsOnUiThreadAndRethrowsInTheWorker) {
  std::atomic<int> stage{0};
  std::string caught;
  bool ranOnUi = false;
  std::thread worker([&] {
    EXPECT_FALSE(platform::IsUiThread());
    platform::Synchronize([&] { ranOnUi = platform::IsUiThread(); });
    try {
      // The exception thrown by the call on the UI thread is raised again in the worker and caught
      // here.
      platform::Synchronize([] { throw platform::Exception("from the handler"); });
    } catch (const platform::Exception& e) {
      caught = e.what();
    }
    stage = 1;
  });
  // The UI thread must pump events while the worker waits, or the worker's calls would never run.
  // join comes only once the worker is done.
  ASSERT_TRUE(testing_support::PumpUntil([&] { return stage == 1; }));
  worker.join();
  EXPECT_TRUE(ranOnUi);
  EXPECT_EQ(caught, "from the handler");
}

TEST(Synchronize, UiWaitForAThreadServesItsCalls) {
  // The worker needs the UI thread twice before it can end; a plain join would deadlock.
  int served = 0;
  platform::Thread thread([&] {
    platform::SetThreadName("sync-test");
    for (int i = 0; i < 2; ++i) platform::Synchronize([&] { ++served; });
  });
  thread.Start();
  // WaitFor keeps running the worker's queued calls while it waits, so both increments land before
  // it returns.
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(served, 2);
}

TEST(Synchronize, WorkerCountWaitServesCallsOfManyWorkers) {
  platform::WorkerCount workers;
  std::atomic<int> served{0};
  for (int i = 0; i < 8; ++i) {
    // Entering before the thread starts means the count cannot reach zero before every worker is
    // counted.
    workers.Enter();
    platform::Thread::StartDetached([&] {
      for (int k = 0; k < 20; ++k) platform::Synchronize([&] { ++served; });
      workers.Leave();
    });
  }
  workers.WaitForZero();
  // 8 workers times 20 calls each gives 160.
  EXPECT_EQ(served, 160);
  EXPECT_EQ(workers.Count(), 0);
}

TEST(Synchronize, WorkerCountWaitCanGiveUp) {
  platform::WorkerCount workers;
  std::atomic<bool> release{false};
  workers.Enter();
  platform::Thread::StartDetached([&] {
    platform::Synchronize([] {});  // served while the first wait lasts
    while (!release) std::this_thread::sleep_for(1ms);
    workers.Leave();
  });
  // The 100 ms wait gives up and returns false while the worker is held, and the count stays at 1.
  EXPECT_FALSE(workers.WaitForZero(100));
  EXPECT_EQ(workers.Count(), 1);
  release = true;
  EXPECT_TRUE(workers.WaitForZero(10000));
}

TEST(Synchronize, QtEventLoopServesCallsToo) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    platform::Synchronize([] {});
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Plain Qt event processing also runs the marshalled call.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  worker.join();
  EXPECT_TRUE(done);
}

TEST(Synchronize, ExceptionEndsOnlyTheWorkerThread) {
  platform::Thread thread([] { throw platform::Exception("worker failed"); });
  thread.Start();
  // The exception ends only the worker: WaitFor returns, and the thread reports that it has
  // finished.
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
}
