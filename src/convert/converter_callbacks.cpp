// The callbacks the tool library calls during a run. None lets an exception
// into the tool library: a handler's failure is kept and stops the run.
#include <cmath>

#include "convert/converter_run.h"

namespace convert {

namespace {

constexpr int32_t kActionStop = 1;
constexpr int32_t kActionPause = 2;

// Progress reports of all converters; every fifth raises OnProgress.
std::atomic<uint64_t> g_progressReports{0};

TAVConverter& Of(void* context) { return *static_cast<TAVConverter*>(context); }

void StoreMax(std::atomic<double>& field, double value) {
  double current = field.load();
  while (value > current && !field.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

TConvertCallbacks ConverterCallbacks::Make(TAVConverter& converter) {
  TConvertCallbacks callbacks{};
  callbacks.context = &converter;
  callbacks.reserved0 = 0;
  callbacks.reserved1 = 1;
  callbacks.queryState = QueryState;
  callbacks.progress = Progress;
  callbacks.videoBuffer = converter.OnVideoBuffer ? VideoBuffer : nullptr;
  callbacks.audioBuffer = converter.OnAudioBuffer ? AudioBuffer : nullptr;
  callbacks.complete = Complete;
  callbacks.error = Error;
  return callbacks;
}

int32_t ConverterCallbacks::QueryState(void* context, int32_t* action) {
  TAVConverter& converter = Of(context);
  const int32_t state = converter.FState.load();
  if (state == csStopped || converter.FRun->HandlerFailed() || converter.FRun->closing) *action = kActionStop;
  else if (state == csPaused) *action = kActionPause;
  return state;
}

void ConverterCallbacks::Progress(void* context, double converted, double total) {
  TAVConverter& converter = Of(context);
  StoreMax(converter.FConvertedDuration, std::isnan(converted) ? 0 : converted);
  StoreMax(converter.FDuration, std::isnan(total) ? 0 : total);
  if (++g_progressReports % 5 == 0) converter.FRun->Guard([&] { converter.DoProgress(); });
}

void ConverterCallbacks::VideoBuffer(void* context, AVFrame* frame, double timeStamp, int32_t* modified) {
  TAVConverter& converter = Of(context);
  converter.FRun->Guard([&] { converter.DoVideoBuffer(frame, timeStamp, modified); });
}

void ConverterCallbacks::AudioBuffer(void* context, AVFrame* frame) {
  TAVConverter& converter = Of(context);
  converter.FRun->Guard([&] { converter.DoAudioBuffer(frame); });
}

void ConverterCallbacks::Complete(void* context) {
  TAVConverter& converter = Of(context);
  // A run stopped by a handler's failure is reported once, as that failure.
  if (converter.FRun->HandlerFailed()) return;
  converter.FRun->Guard([&] { converter.DoComplete(); });
}

void ConverterCallbacks::Error(void* context) {
  TAVConverter& converter = Of(context);
  if (converter.FRun->HandlerFailed()) return;
  // The failure is reported here; an OnError that raises is not reported again.
  try {
    converter.DoError();
  } catch (const std::exception& e) {
    platform::DebugLog(std::string("OnError raised: ") + e.what());
  }
}

uint64_t ConverterCallbacks::ReportsSoFar() { return g_progressReports.load(); }

}  // namespace convert
