// The conversion thread: registers the converter as its logger, runs the
// tool library on the argument vector and reports how the run ended.
#include "convert/converter_run.h"

namespace convert {

namespace {

// The tool library is unloaded and reloaded after every run so the next run
// starts afresh; runs of other converters may be inside it at that moment, so
// it is reloaded only by the last run to leave it.
class ToolLibraryUse {
 public:
  ToolLibraryUse() {
    std::lock_guard<std::mutex> lock(Lock());
    avlib::LoadToolLibrary();
    main_ = avlib::tool.ffmpeg_main;
    ++Runs();
  }
  ToolLibraryUse(const ToolLibraryUse&) = delete;
  ToolLibraryUse& operator=(const ToolLibraryUse&) = delete;
  ~ToolLibraryUse() {
    if (!left_) --Runs();
  }

  int Main(int argc, char** argv, TConvertCallbacks* callbacks) { return main_(argc, argv, callbacks); }

  // Leaves the library; the last run to leave reloads it (raising the
  // loader's message when it cannot).
  void Leave() {
    std::lock_guard<std::mutex> lock(Lock());
    left_ = true;
    if (--Runs() > 0) return;
    avlib::UnloadToolLibrary();
    avlib::LoadToolLibrary();
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static int& Runs() {  // guarded by Lock()
    static int runs = 0;
    return runs;
  }
  decltype(avlib::tool.ffmpeg_main) main_ = nullptr;
  bool left_ = false;
};

}  // namespace

void TAVConvertThread::Execute() {
  platform::SetThreadName("AVConvert");
  TAVConverter::RunControl& run = *FConverter->FRun;
  const uint32_t id = avlib::CurrentThreadId();
  run.threadId = id;
  // The registry holds the converter without owning it: the entry is removed
  // below, before the converter can be destroyed.
  avlib::RegisterLogger(id, std::shared_ptr<avlib::IAVLogger>(std::shared_ptr<void>(), FConverter));
  RunConversion();
  avlib::UnregisterLogger(id);
  if (run.stopAsked) {
    try {
      FConverter->DoStopped();
    } catch (const std::exception& e) {
      platform::DebugLog(std::string("OnStopped raised: ") + e.what());
    }
  }
  run.threadId = 0;
  // The converter may be destroyed as soon as this returns.
  run.thread.Leave();
}

void TAVConvertThread::RunConversion() {
  TAVConverter& converter = *FConverter;
  TAVConverter::RunControl& run = *converter.FRun;
  std::string failure;
  bool failed = false;
  // Every failure, also loading the libraries and building the command line,
  // is reported through OnError; nothing is thrown through the tool library,
  // whose callbacks keep what handlers raise instead.
  try {
    avlib::LoadAVLibraries();
    convert::ArgumentVector argv(CommandLineToArgs(converter.FCommandLine, run.inputFiles, run.outputFiles,
                                                   run.options));
    ToolLibraryUse tool;
    TConvertCallbacks callbacks = ConverterCallbacks::Make(converter);
    tool.Main(argv.Count(), argv.Data(), &callbacks);
    tool.Leave();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  {
    std::lock_guard<std::mutex> lock(run.textLock);
    if (run.handlerFailed) {
      failed = true;
      failure = run.handlerFailure;
    }
    if (failed) run.errorMsg = failure;
  }
  if (failed && !run.closing) {
    try {
      converter.DoError();
    } catch (const std::exception& e) {
      platform::DebugLog(std::string("OnError raised: ") + e.what());
    }
  }
  // However the run ended, the converter is idle again.
  converter.FState = csNone;
}

}  // namespace convert
