// Shared by the platform's waits: the lock of the synchronous-call queue, and
// waiting on the UI thread while serving that queue.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace platform {

std::mutex& SyncLock();
// Wakes waiters; call with SyncLock() held after changing what they wait for.
void NotifyUiWake();
// Waits until `doneUnderLock` (evaluated with SyncLock() held) is true, or until
// `deadline`; returns whether it became true. On the UI thread it runs queued
// synchronous calls meanwhile.
bool WaitServingUi(const std::function<bool()>& doneUnderLock,
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace platform
