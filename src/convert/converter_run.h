// The converter's run-time internals: what a run shares between the UI thread
// and its conversion thread, the conversion thread itself, and the callback
// record handed to the tool library.
#pragma once

#include <mutex>
#include <string>

#include "convert/convert.h"

namespace convert {

struct TAVConverter::RunControl {
  // The conversion thread while it runs (0 or 1 workers).
  platform::WorkerCount thread;
  std::atomic<uint32_t> threadId{0};  // its id while it runs, 0 otherwise
  // Set when destruction begins: the run is stopped and delivers no events.
  std::atomic<bool> closing{false};
  // Set by Stop during the current run.
  std::atomic<bool> stopAsked{false};

  // What the current run converts: copies taken by Convert, read by the
  // conversion thread only after it started.
  platform::StringList inputFiles;
  platform::StringList outputFiles;
  TAVConvertOptions options;

  // UI thread only: handlers of this converter on the stack.
  int deliveringEvents = 0;

  std::mutex textLock;  // guards the four fields below
  std::string errorMsg;          // the message of the failure that ended the last run
  std::string lastErrorMessage;  // the last error-level log line
  bool handlerFailed = false;    // an event handler raised during the current run
  std::string handlerFailure;    // its message

  // Runs `call` on the UI thread, the caller waiting, unless the converter is
  // being destroyed. Rethrows what the call raised.
  template <class Call>
  void OnUiThread(Call&& call) {
    platform::Synchronize([&] {
      if (closing) return;
      ++deliveringEvents;
      try {
        call();
      } catch (...) {
        --deliveringEvents;
        throw;
      }
      --deliveringEvents;
    });
  }
  // Keeps the first handler failure of a run; the run is then stopped.
  void RecordHandlerFailure(const std::string& message);
  bool HandlerFailed() {
    std::lock_guard<std::mutex> lock(textLock);
    return handlerFailed;
  }
  // Runs `call` for a tool library callback, keeping what it raises as the
  // run's handler failure instead of letting it into the tool library.
  template <class Call>
  void Guard(Call&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      RecordHandlerFailure(e.what());
    } catch (...) {
      RecordHandlerFailure("Unknown exception in an event handler");
    }
  }
};

// The thread of one conversion run; it frees itself when the run ends.
class TAVConvertThread {
 public:
  explicit TAVConvertThread(TAVConverter* converter) : FConverter(converter) {}
  void Execute();

 private:
  void RunConversion();
  TAVConverter* FConverter;
};

// The callbacks the tool library calls; the context is the converter.
struct ConverterCallbacks {
  static TConvertCallbacks Make(TAVConverter& converter);
  static int32_t QueryState(void* context, int32_t* action);
  static void Progress(void* context, double converted, double total);
  static void VideoBuffer(void* context, AVFrame* frame, double timeStamp, int32_t* modified);
  static void AudioBuffer(void* context, AVFrame* frame);
  static void Complete(void* context);
  static void Error(void* context);
  // Progress reports of all converters in the process so far.
  static uint64_t ReportsSoFar();
};

}  // namespace convert
