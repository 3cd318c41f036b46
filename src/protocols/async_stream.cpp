// TAVAsyncStream: a memory stream that one thread fills while another reads
// it. The reader waits on a condition variable, so a writer is never held up
// by a reader that found nothing.
#include <algorithm>
#include <chrono>

#include "avlib/avlib.h"
#include "protocols/protocols.h"

namespace protocols {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a waiting reader asks its interrupt callback whether to give up.
constexpr std::chrono::milliseconds kInterruptPoll(10);

// Empty polls tolerated over the stream's life, with Retry on, before a read
// reports the end.
constexpr int32_t kMaxEmptyPolls = 10;

bool Interrupted(const AVIOInterruptCB* interrupt) {
  return interrupt && interrupt->callback && interrupt->callback(interrupt->opaque);
}

}  // namespace

TAVAsyncStream::~TAVAsyncStream() {
  // A URL naming this stream must not resolve once it is gone.
  avlib::UnregisterUrlObject(static_cast<const platform::TStream*>(this));
}

int32_t TAVAsyncStream::Read(void* buffer, int32_t count) { return ReadInterruptible(buffer, count, nullptr); }

int32_t TAVAsyncStream::ReadInterruptible(void* buffer, int32_t count, const AVIOInterruptCB* interrupt) {
  std::unique_lock lock(mutex_);
  auto unread = [this] {
    return TMemoryStream::Seek(0, platform::TSeekOrigin::soCurrent) < TMemoryStream::Size();
  };
  if (eof_) return AVERROR_EOF;
  if (unread()) return TMemoryStream::Read(buffer, count);

  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(waitTimeout_.load(), 0));
  while (!eof_ && !unread() && SteadyClock::now() < deadline) {
    if (interrupt && interrupt->callback) {
      // The callback is the reader's own code: it is asked without the lock held.
      lock.unlock();
      const bool stop = Interrupted(interrupt);
      lock.lock();
      if (stop) return AVERROR_EXIT;
      changed_.wait_until(lock, std::min(deadline, SteadyClock::now() + kInterruptPoll));
    } else {
      changed_.wait_until(lock, deadline);
    }
  }
  if (eof_) return AVERROR_EOF;
  if (unread()) return TMemoryStream::Read(buffer, count);

  // An empty poll.
  if (retryCount_ > kMaxEmptyPolls && retry_.load()) {
    retryCount_ = 0;
    return AVERROR_EOF;
  }
  ++retryCount_;
  return AVERROR(EAGAIN);
}

int32_t TAVAsyncStream::Write(const void* buffer, int32_t count) {
  int32_t written;
  {
    std::lock_guard lock(mutex_);
    const int64_t position = TMemoryStream::Seek(0, platform::TSeekOrigin::soCurrent);
    TMemoryStream::Seek(0, platform::TSeekOrigin::soEnd);
    written = TMemoryStream::Write(buffer, count);
    TMemoryStream::Seek(position, platform::TSeekOrigin::soBeginning);
  }
  changed_.notify_all();
  return written;
}

int64_t TAVAsyncStream::Seek(int64_t offset, platform::TSeekOrigin origin) {
  std::lock_guard lock(mutex_);
  return TMemoryStream::Seek(offset, origin);
}

int64_t TAVAsyncStream::Size() {
  std::lock_guard lock(mutex_);
  return TMemoryStream::Size();
}

bool TAVAsyncStream::IsEOF() const {
  std::lock_guard lock(mutex_);
  return eof_;
}

void TAVAsyncStream::SetEOF(bool eof) {
  {
    std::lock_guard lock(mutex_);
    eof_ = eof;
  }
  changed_.notify_all();
}

}  // namespace protocols
