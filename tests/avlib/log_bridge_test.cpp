// The log bridge: level mapping, filtering and shaping of lines, the per-thread
// logger registry and its behaviour under concurrent use. Lines are fed straight
// into LogCallback, as the media library would.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "avlib/avlib.h"
#include "support/test_support.h"

namespace {

using avlib::AVLogLevelValue;
using avlib::CurrentThreadId;
using avlib::RegisteredLoggerCount;
using avlib::RegisterLogger;
using avlib::UnregisterLogger;

void Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Log(int level, const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  avlib::LogCallback(nullptr, level, fmt, a);
  va_end(a);
}

// Records what it receives; can be told to throw once from either method.
class TestLogger : public avlib::IAVLogger {
 public:
  explicit TestLogger(int level = AVLogLevelValue(avlib::llDebug)) : level_(level) {}

  void DoLog(int level, const std::string& text) override {
    if (throwInDoLog.exchange(false)) throw std::runtime_error("DoLog failed");
    std::lock_guard guard(mutex_);
    lines_.emplace_back(level, text);
  }
  int GetAVLogLevel() override {
    if (throwInLevel.exchange(false)) throw std::runtime_error("GetAVLogLevel failed");
    return level_;
  }

  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (auto& [level, text] : Lines()) texts.push_back(text);
    return texts;
  }

  std::atomic<bool> throwInDoLog{false};
  std::atomic<bool> throwInLevel{false};

 private:
  const int level_;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Registers a logger for the calling thread and removes it when it goes away.
class ScopedRegistration {
 public:
  explicit ScopedRegistration(std::shared_ptr<avlib::IAVLogger> logger) : id_(CurrentThreadId()) {
    RegisterLogger(id_, std::move(logger));
  }
  ~ScopedRegistration() { UnregisterLogger(id_); }
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;

 private:
  uint32_t id_;
};

TEST(LogBridge, LevelValues) {
  const std::pair<int, int> cases[] = {{avlib::llPanic, 0}, {avlib::llFatal, 8},   {avlib::llError, 16},
                                       {avlib::llWarning, 24}, {avlib::llInfo, 32}, {avlib::llVerbose, 40},
                                       {avlib::llDebug, 48},   {-1, 48},            {7, 48},
                                       {100, 48}};
  for (auto [ordinal, value] : cases) EXPECT_EQ(AVLogLevelValue(ordinal), value) << "ordinal " << ordinal;
}

TEST(LogBridge, CurrentThreadIdIsPerThread) {
  const uint32_t mine = CurrentThreadId();
  EXPECT_EQ(mine, CurrentThreadId());
  uint32_t other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

TEST(LogBridge, FiltersAndShapesLines) {
  struct Case {
    int line_level;
    const char* text;
    std::optional<std::string> delivered;
  };
  const Case cases[] = {
      {24, "warning line", "warning line"},
      {32, "info line", std::nullopt},  // above the logger's level
      {16, "error line", "error line"},
      {0, "panic line", "panic line"},
      {24, "\n", std::nullopt},  // nothing left after trimming
      {24, " \t\r\n\x7f", std::nullopt},
      {24, "  hello\r\n", "hello"},
      {24, "\x7f" "inner  space\t kept \x01", "inner  space\t kept"},
      {24, "gr\xc3\xbc\xc3\x9f dich\n", "gr\xc3\xbc\xc3\x9f dich"},
  };
  for (const Case& c : cases) {
    auto logger = std::make_shared<TestLogger>(AVLogLevelValue(avlib::llWarning));
    ScopedRegistration registration(logger);
    Log(c.line_level, "%s", c.text);
    std::vector<std::pair<int, std::string>> expected;
    if (c.delivered) expected.emplace_back(c.line_level, *c.delivered);
    EXPECT_EQ(logger->Lines(), expected)
        << "line " << c.line_level << " '" << c.text << "'";
  }

  auto logger = std::make_shared<TestLogger>(AVLogLevelValue(avlib::llWarning));
  ScopedRegistration registration(logger);
  Log(24, "%d items in %s\n", 3, "queue");
  EXPECT_EQ(logger->Texts(), std::vector<std::string>{"3 items in queue"});

  // A colour in the bits above the level does not make a warning look like debug output.
  auto coloured = std::make_shared<TestLogger>(AVLogLevelValue(avlib::llWarning));
  ScopedRegistration again(coloured);
  Log(AV_LOG_WARNING | (3 << 8), "coloured");
  EXPECT_EQ(coloured->Lines(), (std::vector<std::pair<int, std::string>>{{AV_LOG_WARNING, "coloured"}}));
}

TEST(LogBridge, LongLinesAreCutToValidUtf8) {
  // Pieces of 1 to 4 bytes; each line is about 3000 bytes long.
  const std::pair<std::string, int> cases[] = {
      {"a", 3000}, {"\xc3\xa9", 1500}, {"\xe2\x82\xac", 1000}, {"\xf0\x9f\x98\x80", 750}};
  for (const auto& [piece, count] : cases) {
    std::string line;
    for (int i = 0; i < count; ++i) line += piece;
    auto logger = std::make_shared<TestLogger>();
    ScopedRegistration registration(logger);
    Log(24, "%s", line.c_str());
    const auto texts = logger->Texts();
    ASSERT_EQ(texts.size(), 1u) << piece;
    const std::string& text = texts[0];
    EXPECT_LE(text.size(), 2048u) << piece;
    EXPECT_GT(text.size(), 2048u - 2 * piece.size()) << piece;  // only the cut-off piece is lost
    EXPECT_EQ(text.size() % piece.size(), 0u) << piece;
    EXPECT_EQ(line.compare(0, text.size(), text), 0) << piece;
    EXPECT_TRUE(testing_support::IsValidUtf8(text)) << piece;
  }
}

TEST(LogBridge, RegistryEntries) {
  const size_t before = RegisteredLoggerCount();
  const uint32_t id = CurrentThreadId();

  UnregisterLogger(id);  // absent: nothing happens
  EXPECT_EQ(RegisteredLoggerCount(), before);
  Log(16, "nobody listens");  // no logger: dropped

  auto first = std::make_shared<TestLogger>();
  RegisterLogger(id, first);
  EXPECT_EQ(RegisteredLoggerCount(), before + 1);

  // Another thread's lines do not reach this thread's logger.
  std::thread([] { Log(16, "from elsewhere"); }).join();
  Log(16, "to first");

  // Registering the same id again replaces the entry.
  auto second = std::make_shared<TestLogger>();
  RegisterLogger(id, second);
  EXPECT_EQ(RegisteredLoggerCount(), before + 1);
  EXPECT_EQ(first.use_count(), 1) << "the registry still holds the replaced logger";
  Log(16, "to second");

  UnregisterLogger(id);
  EXPECT_EQ(RegisteredLoggerCount(), before);
  Log(16, "after unregistering");

  EXPECT_EQ(first->Texts(), std::vector<std::string>{"to first"});
  EXPECT_EQ(second->Texts(), std::vector<std::string>{"to second"});
}

TEST(LogBridge, ExceptionsFromTheLoggerStayInside) {
  const std::pair<const char*, std::atomic<bool> TestLogger::*> cases[] = {
      {"DoLog", &TestLogger::throwInDoLog}, {"GetAVLogLevel", &TestLogger::throwInLevel}};
  for (const auto& [where, flag] : cases) {
    auto logger = std::make_shared<TestLogger>();
    ScopedRegistration registration(logger);
    (*logger).*flag = true;
    EXPECT_NO_THROW(Log(24, "lost")) << where;
    Log(24, "next");
    EXPECT_EQ(logger->Texts(), std::vector<std::string>{"next"}) << where;
  }
}

// A logger may change the registry from DoLog, even remove itself; it stays
// alive until the call returns although the registry held the only reference.
TEST(LogBridge, LoggerUnregistersItselfWhileLogging) {
  struct SelfRemovingLogger : avlib::IAVLogger {
    explicit SelfRemovingLogger(std::vector<std::string>& out) : out(out) {}
    void DoLog(int, const std::string& text) override {
      UnregisterLogger(CurrentThreadId());
      out.push_back(text);  // touches this object after its entry is gone
    }
    int GetAVLogLevel() override { return AVLogLevelValue(avlib::llDebug); }
    std::vector<std::string>& out;
  };

  const size_t before = RegisteredLoggerCount();
  std::vector<std::string> received;
  auto logger = std::make_shared<SelfRemovingLogger>(received);
  std::weak_ptr<SelfRemovingLogger> watch = logger;
  RegisterLogger(CurrentThreadId(), std::move(logger));

  Log(24, "only line");
  Log(24, "not delivered");

  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(RegisteredLoggerCount(), before);
  EXPECT_EQ(received, std::vector<std::string>{"only line"});
}

TEST(LogBridge, EachThreadReachesItsOwnLogger) {
  constexpr int kLines = 200;
  auto loggers = std::array{std::make_shared<TestLogger>(), std::make_shared<TestLogger>()};
  std::latch allRegistered(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      RegisterLogger(CurrentThreadId(), loggers[t]);
      allRegistered.arrive_and_wait();  // both log while both are registered
      for (int i = 0; i < kLines; ++i) Log(32, "thread %d line %d", t, i);
      UnregisterLogger(CurrentThreadId());
    });
  }
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < 2; ++t) {
    std::vector<std::string> expected;
    for (int i = 0; i < kLines; ++i) expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(i));
    EXPECT_EQ(loggers[t]->Texts(), expected) << "thread " << t;
  }
}

// Threads log without pause while another one registers, replaces and removes
// their loggers. Meant for ThreadSanitizer; elsewhere it checks for crashes.
TEST(LogBridge, ConcurrentLoggingAndRegistration) {
  struct CountingLogger : avlib::IAVLogger {
    CountingLogger(std::atomic<long>& delivered, int level) : delivered(delivered), level(level) {}
    void DoLog(int, const std::string& text) override {
      if (!text.empty()) delivered.fetch_add(1, std::memory_order_relaxed);
    }
    int GetAVLogLevel() override { return level; }
    std::atomic<long>& delivered;
    const int level;
  };

  constexpr int kLoggingThreads = 4;
  const size_t before = RegisteredLoggerCount();
  std::atomic<long> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<uint32_t> ids(kLoggingThreads);
  std::latch started(kLoggingThreads + 1);

  std::vector<std::thread> loggingThreads;
  for (int t = 0; t < kLoggingThreads; ++t) {
    loggingThreads.emplace_back([&, t] {
      ids[t] = CurrentThreadId();
      started.arrive_and_wait();
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) Log(i % 2 ? 24 : 40, "line %d of %d", i, t);
    });
  }
  started.arrive_and_wait();

  std::thread registrar([&] {
    std::mt19937 random(12345);
    // At least 200 ms, and on a loaded machine until some line got through
    // (the logging threads may not have run yet), but never past 10 s.
    const auto start = std::chrono::steady_clock::now();
    auto done = [&] {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      return elapsed > std::chrono::seconds(10) ||
             (elapsed > std::chrono::milliseconds(200) && delivered.load(std::memory_order_relaxed) > 0);
    };
    while (!done()) {
      const uint32_t id = ids[random() % kLoggingThreads];
      if (random() % 3 == 0)
        UnregisterLogger(id);
      else  // registers or replaces
        RegisterLogger(id, std::make_shared<CountingLogger>(delivered, random() % 2 ? 24 : 48));
    }
    stop = true;
    for (uint32_t id : ids) UnregisterLogger(id);
  });

  registrar.join();
  for (auto& thread : loggingThreads) thread.join();

  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(RegisteredLoggerCount(), before);
}

}  // namespace
