// Routes the media library's log lines to the logger registered for the thread
// that writes them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "avlib/avlib.h"

namespace avlib {

int AVLogLevelValue(int ordinal) {
  switch (ordinal) {
    case llPanic: return AV_LOG_PANIC;      // 0
    case llFatal: return AV_LOG_FATAL;      // 8
    case llError: return AV_LOG_ERROR;      // 16
    case llWarning: return AV_LOG_WARNING;  // 24
    case llInfo: return AV_LOG_INFO;        // 32
    case llVerbose: return AV_LOG_VERBOSE;  // 40
    default: return AV_LOG_DEBUG;           // 48
  }
}

// Asked of the kernel once per thread: the media library may log several
// lines per packet, and every line looks its thread's logger up.
uint32_t CurrentThreadId() {
  static thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

namespace {

struct LoggerRegistry {
  std::shared_mutex lock;  // guards `loggers`
  std::unordered_map<uint32_t, std::shared_ptr<IAVLogger>> loggers;
};

// Created on first use and never destroyed: the media library's threads may
// still log while the process runs its exit handlers.
LoggerRegistry& Registry() {
  static LoggerRegistry* const registry = new LoggerRegistry;
  return *registry;
}

// The calling thread's logger, copied out so it stays alive (and the lock is
// free) while it is called.
std::shared_ptr<IAVLogger> FindLogger(uint32_t threadId) {
  LoggerRegistry& registry = Registry();
  std::shared_lock guard(registry.lock);
  auto it = registry.loggers.find(threadId);
  return it == registry.loggers.end() ? nullptr : it->second;
}

// Length of `text` without an incomplete UTF-8 sequence at its end.
size_t WithoutPartialSequence(const char* text, size_t length) {
  size_t lead = length;
  // A sequence is at most 4 bytes: look back over up to 3 continuation bytes.
  while (lead > 0 && length - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
    --lead;
  if (lead == 0) return length;
  const auto c = static_cast<unsigned char>(text[lead - 1]);
  const size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  const size_t present = length - (lead - 1);
  return present < needed ? lead - 1 : length;
}

bool IsBlank(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7F;
}

}  // namespace

void RegisterLogger(uint32_t threadId, std::shared_ptr<IAVLogger> logger) {
  std::shared_ptr<IAVLogger> stale;  // released after the lock, in case its destructor logs
  LoggerRegistry& registry = Registry();
  std::unique_lock guard(registry.lock);
  auto& entry = registry.loggers[threadId];
  stale = std::move(entry);
  entry = std::move(logger);
}

void UnregisterLogger(uint32_t threadId) {
  std::shared_ptr<IAVLogger> removed;  // released after the lock, as above
  LoggerRegistry& registry = Registry();
  std::unique_lock guard(registry.lock);
  auto it = registry.loggers.find(threadId);
  if (it == registry.loggers.end()) return;
  removed = std::move(it->second);
  registry.loggers.erase(it);
}

size_t RegisteredLoggerCount() {
  LoggerRegistry& registry = Registry();
  std::shared_lock guard(registry.lock);
  return registry.loggers.size();
}

void LogCallback(void* /*avcl*/, int level, const char* fmt, va_list args) {
  // Callers may put a colour in the bits above the level.
  level &= 0xff;
  try {
    const std::shared_ptr<IAVLogger> logger = FindLogger(CurrentThreadId());
    if (!logger || level > logger->GetAVLogLevel()) return;

    constexpr size_t kLineSize = 2048;
    char line[kLineSize] = {};
    va_list copy;
    va_copy(copy, args);
    const int written = vsnprintf(line, kLineSize, fmt, copy);
    va_end(copy);
    if (written < 0) return;

    size_t length = strnlen(line, kLineSize - 1);
    // A cut line may end inside a multi-byte character; keep the text valid UTF-8.
    if (static_cast<size_t>(written) >= kLineSize && length == kLineSize - 1)
      length = WithoutPartialSequence(line, length);

    size_t begin = 0;
    while (begin < length && IsBlank(line[begin])) ++begin;
    while (length > begin && IsBlank(line[length - 1])) --length;
    if (begin == length) return;

    logger->DoLog(level, std::string(line + begin, length - begin));
  } catch (...) {
    // Nothing may unwind into the media library.
  }
}

}  // namespace avlib
