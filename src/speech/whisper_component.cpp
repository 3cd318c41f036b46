// TFMXWhisper: construction, activation and release.
#include "whisper_component.h"

namespace speech {

TFMXWhisper::Impl& ImplOf(TFMXWhisper& component) { return *component.d_; }

TFMXWhisper::TFMXWhisper() : d_(std::make_unique<Impl>(this)) {}

TFMXWhisper::~TFMXWhisper() {
  // Workers abort their recognition, deliver nothing more and leave; waiting
  // for them serves the UI calls they may be blocked in.
  d_->closing = true;
  d_->realtime = false;
  {
    std::lock_guard<std::mutex> lock(d_->sleepLock);
    d_->sleepWake.notify_all();
  }
  d_->workers.WaitForZero();
  SetActive(false);
}

bool TFMXWhisper::Active() const {
  std::lock_guard<std::mutex> lock(d_->sessionLock);
  return d_->session != nullptr;
}

void TFMXWhisper::SetActive(bool value) {
  if (value == Active()) return;
  std::shared_ptr<WhisperSession> opened;
  if (value) opened = OpenSession(*this, this);
  std::shared_ptr<WhisperSession> released;
  {
    std::lock_guard<std::mutex> lock(d_->sessionLock);
    released = std::move(d_->session);
    d_->session = std::move(opened);
  }
  // Dropping our reference frees the context here, or in the worker whose
  // recognition still uses it, when that recognition returns.
}

bool TFMXWhisper::DetectVoice(const std::vector<float>&) { return true; }

std::shared_ptr<WhisperSession> TFMXWhisper::Impl::AcquireSession() {
  std::lock_guard<std::mutex> lock(sessionLock);
  return session;
}

void TFMXWhisper::Impl::Pause(int ms) {
  std::unique_lock<std::mutex> lock(sleepLock);
  sleepWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return closing.load(); });
}

}  // namespace speech
