// Synchronous calls from worker threads to the UI thread, and the waits that
// keep serving them.
#include "platform.h"
#include "sync_internal.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <deque>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

struct SyncCall {
  const std::function<void()>* call;
  std::exception_ptr error;
  bool done = false;
};

// Guarded by SyncLock(): the queue of calls waiting for the UI thread.
std::deque<SyncCall*>& Queue() {
  static std::deque<SyncCall*> queue;
  return queue;
}
// Signalled when a call is queued or a waited-for thing finishes; the UI thread waits on it.
std::condition_variable& UiWake() {
  static std::condition_variable cv;
  return cv;
}
// Signalled when the UI thread has run calls; the callers wait on it.
std::condition_variable& CallsDone() {
  static std::condition_variable cv;
  return cv;
}

// Asks a running Qt event loop to serve the queue soon.
void PostWakeToEventLoop() {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [] { CheckSynchronize(0); }, Qt::QueuedConnection);
}

}  // namespace

std::mutex& SyncLock() {
  static std::mutex mutex;
  return mutex;
}

void NotifyUiWake() { UiWake().notify_all(); }

bool IsUiThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void Synchronize(const std::function<void()>& call) {
  if (IsUiThread()) {
    call();
    return;
  }
  SyncCall item{&call, nullptr, false};
  {
    std::lock_guard<std::mutex> lock(SyncLock());
    Queue().push_back(&item);
    UiWake().notify_all();
  }
  PostWakeToEventLoop();
  {
    std::unique_lock<std::mutex> lock(SyncLock());
    CallsDone().wait(lock, [&] { return item.done; });
  }
  if (item.error) std::rethrow_exception(item.error);
}

bool CheckSynchronize(int timeoutMs) {
  if (!IsUiThread()) throw EAssertionFailed("CheckSynchronize called outside the UI thread");
  std::deque<SyncCall*> batch;
  {
    std::unique_lock<std::mutex> lock(SyncLock());
    if (Queue().empty() && timeoutMs > 0)
      UiWake().wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !Queue().empty(); });
    batch.swap(Queue());
  }
  for (SyncCall* item : batch) {
    try {
      (*item->call)();
    } catch (...) {
      item->error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(SyncLock());
    item->done = true;
    CallsDone().notify_all();
  }
  return !batch.empty();
}

bool WaitServingUi(const std::function<bool()>& doneUnderLock, std::chrono::steady_clock::time_point deadline) {
  const bool ui = IsUiThread();
  std::unique_lock<std::mutex> lock(SyncLock());
  while (!doneUnderLock()) {
    if (ui && !Queue().empty()) {
      lock.unlock();
      CheckSynchronize(0);
      lock.lock();
      continue;
    }
    if (deadline == std::chrono::steady_clock::time_point::max()) UiWake().wait(lock);
    else if (UiWake().wait_until(lock, deadline) == std::cv_status::timeout) return doneUnderLock();
  }
  return true;
}

void ProcessMessages() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
  if (IsUiThread()) CheckSynchronize(0);
}

}  // namespace platform
