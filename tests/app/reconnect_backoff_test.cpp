// The waits between tries to reopen a broken stream, and the limit.
#include "app/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// The waits given for failures at the end of each wait, from a break at 0,
// until the backoff gives up or `count` waits are given.
std::vector<milliseconds> Waits(TReconnectBackoff& backoff, TReconnectBackoff::Clock::time_point start, size_t count) {
  std::vector<milliseconds> waits;
  TReconnectBackoff::Clock::time_point now = start;
  while (waits.size() < count) {
    const std::optional<milliseconds> wait = backoff.NextWait(now);
    if (!wait) break;
    waits.push_back(*wait);
    now += *wait;
  }
  return waits;
}

}  // namespace

TEST(ReconnectBackoff, WaitsDoubleUpToThirtySecondsUntilTheLimit) {
  struct Case {
    const char* what;
    milliseconds first, limit;
    size_t count;
    std::vector<milliseconds> waits;
  };
  const Case cases[] = {
      {"the defaults", 1s, 10min, 9, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s}},
      {"the last wait ends at the limit", 1s, 10s, 9, {1s, 2s, 4s, 3s}},
      {"a shortened first wait", 100ms, 1s, 9, {100ms, 200ms, 400ms, 300ms}},
      {"a first wait beyond the cap stays", 40s, 2min, 9, {40s, 40s, 40s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TReconnectBackoff backoff;
    backoff.FirstDelay = c.first;
    backoff.Limit = c.limit;
    EXPECT_FALSE(backoff.Active());
    EXPECT_EQ(Waits(backoff, TReconnectBackoff::Clock::time_point{}, c.count), c.waits);
    EXPECT_TRUE(backoff.Active());
  }
  // The defaults are ten minutes in all, after 1 s first.
  TReconnectBackoff defaults;
  EXPECT_EQ(defaults.FirstDelay, 1s);
  EXPECT_EQ(defaults.Limit, 10min);
}

TEST(ReconnectBackoff, RunningAgainStartsOverAndTheLimitCountsFromTheBreak) {
  TReconnectBackoff backoff;
  const TReconnectBackoff::Clock::time_point t0{};
  EXPECT_EQ(Waits(backoff, t0, 3), (std::vector<milliseconds>{1s, 2s, 4s}));
  // The stream ran again for an hour, then broke once more: a fresh start.
  backoff.Reset();
  EXPECT_FALSE(backoff.Active());
  EXPECT_EQ(Waits(backoff, t0 + 1h, 2), (std::vector<milliseconds>{1s, 2s}));
  // A try that failed late (a slow open) waits only until the limit, and
  // one that failed at the limit ends it.
  EXPECT_EQ(backoff.NextWait(t0 + 1h + 10min - 500ms), 500ms);
  EXPECT_EQ(backoff.NextWait(t0 + 1h + 10min), std::nullopt);
}
