// Buffer runs: samples handed over by the caller are transcribed by one worker
// that wakes every 100 ms and takes everything pending.
#include "whisper_bridges.h"

namespace speech {

void TFMXWhisper::TranscribeBuffer(const std::vector<float>& audio) {
  {
    std::lock_guard<std::mutex> lock(d_->pendingLock);
    d_->pending.insert(d_->pending.end(), audio.begin(), audio.end());
  }
  if (d_->closing || d_->realtime.exchange(true)) return;
  const uint64_t generation = ++d_->generation;
  d_->workers.Enter();
  Impl* d = d_.get();
  platform::Thread::StartDetached([d, generation] { d->RunRealtime(generation); });
}

void TFMXWhisper::StopTranscribeBuffer() { d_->realtime = false; }

int64_t TFMXWhisper::RunSampleOffset() const { return d_->reportingOffset; }

// Body of the buffer worker. While the component is inactive it leaves the
// pending samples for the next activation and makes no whisper call.
void TFMXWhisper::Impl::RunRealtime(uint64_t myGeneration) {
  platform::SetThreadName("whisper-buffer");
  while (realtime && generation == myGeneration && !closing) {
    if (std::shared_ptr<WhisperSession> current = AcquireSession()) {
      std::lock_guard<std::mutex> running(runLock);
      std::vector<float> taken;
      int64_t offset;
      {
        std::lock_guard<std::mutex> lock(pendingLock);
        taken.swap(pending);
        offset = takenSamples;
        takenSamples += static_cast<int64_t>(taken.size());
      }
      if (!taken.empty() && !RunWhisper(*this, *current, taken, offset)) {
        // A handler raised: this worker ends; the next TranscribeBuffer starts another.
        if (generation == myGeneration) realtime = false;
        break;
      }
    }
    Pause(100);
  }
  workers.Leave();
}

}  // namespace speech
