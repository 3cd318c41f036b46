// Callbacks for stop tests. The program's wish to stop is a condition on
// what the callbacks received (checked at every query and every frame) or a
// time after the first query; from the moment it holds, queries answer 1.
// Recorded: when the stop was asked (the condition first held), when a query
// first answered 1, what the audio and video callbacks received after that
// answer, and when ffmpeg_main returned.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tool_harness {

struct StopRecorder {
  using Clock = std::chrono::steady_clock;

  std::function<bool(const StopRecorder&)> stopWhen;  // a condition on what was received,
  std::optional<Clock::duration> stopAfter;           // or a time after the first query
  bool showPictures = false;  // fill the video callback slot

  int queries = 0;
  int audioFrames = 0, pictures = 0;
  int framesAfterStop = 0;  // audio frames and pictures after a query answered 1
  double reachedSeconds = 0;  // end of the media the callbacks received
  double reachedWhenAsked = 0;
  int completes = 0, errors = 0;
  Clock::time_point firstQuery{}, askedAt{}, stoppedAt{}, returnedAt{};

  bool Asked() const { return askedAt != Clock::time_point{}; }
  bool Stopped() const { return stoppedAt != Clock::time_point{}; }
  // From the wish to stop to ffmpeg_main's return; it includes the time until
  // the library asked (the query that first answered 1).
  Clock::duration StopLag() const { return returnedAt - askedAt; }
  static long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  // ffmpeg_main on the words of `args`, with these callbacks.
  int Run(const std::string& args);
  // Notes the wish to stop when it holds at `now`.
  void CheckWish(Clock::time_point now);
};

}  // namespace tool_harness
