/*
 * Fills TConvertCallbacks with functions that recover the StopRecorder from the context pointer
 * Run passes. Every query and every audio or video frame writes into that one recorder and calls
 * CheckWish, and the first query after the wish holds sets stoppedAt and answers 1.
 */
#include "stop_recorder.h"

#include <algorithm>

#include "tool_harness.h"

namespace tool_harness {

namespace {

using Clock = StopRecorder::Clock;

StopRecorder& Of(void* context) { return *static_cast<StopRecorder*>(context); }

int32_t Query(void* context, int32_t* action) {
  StopRecorder& r = Of(context);
  const auto now = Clock::now();
  if (r.queries++ == 0) r.firstQuery = now;
  r.CheckWish(now);
  if (r.Asked() && !r.Stopped()) r.stoppedAt = now;
  *action = r.Stopped() ? 1 : 0;
  return 0;
}

void Progress(void*, double, double) {}

// A frame delivered: counted, and after it the wish may hold.
void Received(StopRecorder& r, double endSeconds) {
  r.framesAfterStop += r.Stopped();
  r.reachedSeconds = std::max(r.reachedSeconds, endSeconds);
  r.CheckWish(Clock::now());
}

void Audio(void* context, AVFrame* frame) {
  StopRecorder& r = Of(context);
  ++r.audioFrames;
  // Treats pts as counted in samples: pts 48000 with 1024 samples at 48000 Hz ends at about 1.021
  // s.
  Received(r, frame->sample_rate > 0 ? static_cast<double>(frame->pts + frame->nb_samples) / frame->sample_rate : 0);
}

void Picture(void* context, AVFrame*, double seconds, int32_t*) {
  StopRecorder& r = Of(context);
  ++r.pictures;
  Received(r, seconds);
}

void Complete(void* context) { ++Of(context).completes; }
void Error(void* context) { ++Of(context).errors; }

}  // namespace

void StopRecorder::CheckWish(Clock::time_point now) {
  if (Asked()) return;
  if (stopAfter && queries > 0 && now - firstQuery >= *stopAfter) {
    // askedAt is set to when the time ran out, not to now, so StopLag counts from the wish itself.
    askedAt = firstQuery + *stopAfter;
  } else if (stopWhen && stopWhen(*this)) {
    askedAt = now;
  } else {
    return;
  }
  reachedWhenAsked = reachedSeconds;
}

int StopRecorder::Run(const std::string& args) {
  TConvertCallbacks callbacks{this, 0, 1, Query, Progress, showPictures ? Picture : nullptr, Audio, Complete, Error};
  const int ret = RunTool(args, &callbacks);
  returnedAt = Clock::now();
  return ret;
}

}  // namespace tool_harness
