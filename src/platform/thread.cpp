// Threads and worker counts whose waits serve the UI thread's synchronous calls.
#include "platform.h"
#include "sync_internal.h"

#include <QLoggingCategory>
#include <pthread.h>
#include <thread>

namespace platform {

// Shared by the Thread and its running std::thread through shared_ptr, so the worker's final write
// to `finished` never touches freed memory.
struct Thread::State {
  std::function<void()> body;
  bool started = false;   // UI-side only
  bool finished = false;  // guarded by SyncLock()
};

namespace {

Q_LOGGING_CATEGORY(lcThread, "parlivox.thread")

void RunBody(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // An exception that escapes a worker ends that worker only.
    qCWarning(lcThread, "thread ended by exception: %s", e.what());
  } catch (...) {
    qCWarning(lcThread, "thread ended by unknown exception");
  }
}

}  // namespace

void SetThreadName(const char* name) {
  char shortName[16] = {};
  // Cuts the name to 15 bytes plus the terminator, the most pthread_setname_np accepts. A longer
  // name would make that call fail.
  snprintf(shortName, sizeof shortName, "%s", name);
  pthread_setname_np(pthread_self(), shortName);
}

Thread::Thread(std::function<void()> body) : state_(std::make_shared<State>()) {
  state_->body = std::move(body);
}

Thread::~Thread() {
  if (state_->started) WaitFor();
}

void Thread::Start() {
  if (state_->started) throw EAssertionFailed("thread started twice");
  state_->started = true;
  // The lambda keeps its own reference to State. `finished` is set and the wake sent under
  // SyncLock(), and WaitServingUi checks it under the same lock, so a wake cannot slip in between
  // its check and its wait.
  std::thread([state = state_] {
    RunBody(state->body);
    std::lock_guard<std::mutex> lock(SyncLock());
    state->finished = true;
    NotifyUiWake();
  }).detach();
}

void Thread::WaitFor() {
  if (!state_->started) throw EAssertionFailed("waiting for a thread that was not started");
  // On the UI thread this keeps running queued Synchronize calls, so a worker blocked in one of
  // them can still finish.
  WaitServingUi([this] { return state_->finished; });
}

bool Thread::Finished() const {
  std::lock_guard<std::mutex> lock(SyncLock());
  return state_->finished;
}

void Thread::StartDetached(std::function<void()> body) {
  // No state is kept, so nothing can wait for this thread or ask whether it has finished.
  std::thread([body = std::move(body)] { RunBody(body); }).detach();
}

void WorkerCount::Enter() {
  std::lock_guard<std::mutex> lock(SyncLock());
  ++count_;
}

void WorkerCount::Leave() {
  std::lock_guard<std::mutex> lock(SyncLock());
  --count_;
  // Wakes WaitForZero, which rechecks count_ under the same lock.
  NotifyUiWake();
}

void WorkerCount::WaitForZero() {
  WaitServingUi([this] { return count_ == 0; });
}

bool WorkerCount::WaitForZero(int timeoutMs) {
  // Returns false when count_ is still above 0 at the deadline. A timeout of 0 or less checks just
  // once.
  return WaitServingUi([this] { return count_ == 0; },
                       std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

int WorkerCount::Count() const {
  std::lock_guard<std::mutex> lock(SyncLock());
  return count_;
}

}  // namespace platform
