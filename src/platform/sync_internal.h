// Shared by the platform's waits: the lock of the synchronous-call queue, and
// waiting on the UI thread while serving that queue.
#pragma once

#include <functional>
#include <mutex>

namespace platform {

std::mutex& SyncLock();
// Wakes waiters; call with SyncLock() held after changing what they wait for.
void NotifyUiWake();
// Waits until `doneUnderLock` (evaluated with SyncLock() held) is true. On the UI
// thread it runs queued synchronous calls meanwhile.
void WaitServingUi(const std::function<bool()>& doneUnderLock);

}  // namespace platform
