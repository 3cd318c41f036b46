// The component's internal state, shared by its activation, its workers and
// the callbacks whisper.cpp makes on them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "speech.h"
#include "whisper_session.h"

namespace speech {

struct TFMXWhisper::Impl {
  explicit Impl(TFMXWhisper* component) : owner(component) {}

  TFMXWhisper* const owner;

  // Guarded by sessionLock: the current activation; empty while inactive.
  std::mutex sessionLock;
  std::shared_ptr<WhisperSession> session;

  // Guarded by pendingLock: samples waiting for the buffer worker, and how
  // many samples buffer runs have taken so far.
  std::mutex pendingLock;
  std::vector<float> pending;
  int64_t takenSamples = 0;

  // UI thread only: RunSampleOffset() of the segment being reported.
  int64_t reportingOffset = 0;

  // Guarded by fileLock: the samples of the last file run.
  std::mutex fileLock;
  std::shared_ptr<const std::vector<float>> fileSamples;

  // Serialises the buffer workers' whisper calls, so batches keep their order
  // when a stopped worker is still finishing as a new one starts.
  std::mutex runLock;

  // Read by the workers without a lock.
  std::atomic<bool> realtime{false};    // the buffer worker is meant to run
  std::atomic<uint64_t> generation{0};  // which buffer worker is the current one
  std::atomic<bool> closing{false};     // the component is being destroyed

  // Guarded by sleepLock: ends a worker's pause early when closing.
  std::mutex sleepLock;
  std::condition_variable sleepWake;

  // Workers still running; the destructor waits for all of them.
  platform::WorkerCount workers;

  // The current activation, or empty when inactive; a run keeps it alive.
  std::shared_ptr<WhisperSession> AcquireSession();
  // Pauses for `ms` milliseconds unless the component is being destroyed.
  void Pause(int ms);
  void RunRealtime(uint64_t myGeneration);
  void RunTranscribe(std::shared_ptr<WhisperSession> session, std::shared_ptr<const std::vector<float>> samples);
};

TFMXWhisper::Impl& ImplOf(TFMXWhisper& component);

}  // namespace speech
