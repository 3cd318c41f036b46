// The converter: its option tree, the command line it turns into for the tool
// library (BuildCommandLine makes the argument string from input files, output
// files and options; CommandLineToArgs splits such a string into the argument
// vector), and TAVConverter, which runs one conversion at a time on a thread
// of its own and reports audio, pictures, progress and the outcome as events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "avlib/avlib.h"
#include "platform/platform.h"

namespace convert {

enum TAVAudioSampleFormat { sfAuto, sfU8, sfS16, sfS32, sfFLT, sfDBL };
// The tool's name of a sample format ("u8", "s16", ...); empty for sfAuto.
const char* SampleFormatName(TAVAudioSampleFormat format);

class TRational : public platform::TPersistent {
 public:
  const char* ClassName() const override { return "TRational"; }
  void Assign(const platform::TPersistent& source) override;
  int32_t num = 0;
  int32_t den = 0;
};

class TAudioOptions : public platform::TPersistent {
 public:
  const char* ClassName() const override { return "TAudioOptions"; }
  void Assign(const platform::TPersistent& source) override;

  int32_t AudioChannels = 0;    // 0 = keep
  int32_t AudioSampleRate = 0;  // Hz; 0 = keep
  bool AudioDisable = false;
  bool AudioStreamCopy = false;
  std::string AudioCodecName;
  int32_t Bitrate = 0;  // bits per second; 0 = tool default

  TAVAudioSampleFormat AudioSampleFmt() const { return FAudioSampleFmt; }
  // Ignores sfAuto: once a format is set it stays set.
  void SetAudioSampleFmt(TAVAudioSampleFormat value);

 private:
  TAVAudioSampleFormat FAudioSampleFmt = sfAuto;
};

class TVideoOptions : public platform::TPersistent {
 public:
  const char* ClassName() const override { return "TVideoOptions"; }
  void Assign(const platform::TPersistent& source) override;

  int32_t FrameWidth = 0;
  int32_t FrameHeight = 0;
  std::string VideoCodecName;
  bool VideoDisable = false;
  bool VideoStreamCopy = false;
  TRational FrameRate;       // output frame rate
  TRational InputFrameRate;  // forced on the input
  float FrameAspectRatio = 0.0f;  // 0 = keep
  int32_t Bitrate = 0;
  std::string PixFormat;
};

class TSubtitleOptions : public platform::TPersistent {
 public:
  const char* ClassName() const override { return "TSubtitleOptions"; }
  void Assign(const platform::TPersistent& source) override;

  std::string SubtitleCodecName;
  bool SubtitleDisable = false;
};

class TFilterOptions : public platform::TPersistent {
 public:
  const char* ClassName() const override { return "TFilterOptions"; }
  void Assign(const platform::TPersistent& source) override;

  std::string VideoFilters;
  std::string AudioFilters;
  platform::StringList ComplexFilters;
  std::string AudioBitstreamFilters;
  std::string VideoBitstreamFilters;
};

class TAVConvertOptions : public platform::TPersistent {
 public:
  const char* ClassName() const override { return "TAVConvertOptions"; }
  void Assign(const platform::TPersistent& source) override;

  TAudioOptions AudioOptions;
  TSubtitleOptions SubtitleOptions;
  TVideoOptions VideoOptions;
  TFilterOptions FilterOptions;
  platform::StringList MetaData;
  platform::StringList OutputOptions;  // name=value lines
  platform::StringList InputOptions;   // name=value lines
  std::string OutputFormat;            // empty = guessed from the file name
  platform::StringList InputFormats;   // one per input file, or none
  int64_t StartTime = 0;               // microseconds
  int64_t RecordingTime = std::numeric_limits<int64_t>::max();  // microseconds; 0 = no limit given
  int32_t ThreadCount = 1;             // 1 = tool default
  platform::StringList StreamMaps;

  // Puts Key=Value into `options`: appends when no line has that name (also
  // with an empty value); otherwise replaces that line, or deletes it when
  // Value is empty. Names compare without case.
  static void SetOption(const std::string& key, const std::string& value, platform::StringList& options);
  void SetInputOption(const std::string& key, const std::string& value);
  void SetAdvancedOption(const std::string& key, const std::string& value);
};

// " -name value " for each name=value line.
std::string FormatOptionPairs(const platform::StringList& pairs);

// The argument string for the tool library. Raises "Input Formats count not
// equal to input files count".
std::string BuildCommandLine(const platform::StringList& inputFiles, const platform::StringList& outputFiles,
                             const TAVConvertOptions& options);

// Splits an argument string at blanks into arguments; a piece opened by a
// double quote runs to its closing quote ("" inside stands for one quote).
// Pieces that are empty or only blanks and control characters are dropped.
std::vector<std::string> SplitCommandLine(const std::string& text);

// The argument vector of a run: `commandLine` trimmed, or when that is empty
// the built command line (raising "At least one input file must be specified"
// without input files), prefixed with the program name "Dezurido.exe".
std::vector<std::string> CommandLineToArgs(const std::string& commandLine, const platform::StringList& inputFiles,
                                           const platform::StringList& outputFiles, const TAVConvertOptions& options);

// Zero-terminated copies of the arguments, owned for the duration of a run.
class ArgumentVector {
 public:
  explicit ArgumentVector(const std::vector<std::string>& args);
  int Count() const { return static_cast<int>(pointers_.size()) - 1; }
  char** Data() { return pointers_.data(); }  // ends with a null pointer

 private:
  std::vector<std::vector<char>> buffers_;
  std::vector<char*> pointers_;
};

// ---- The converter component ------------------------------------------------------

// csWaiting exists for completeness and is never entered.
enum TAVConvertState : int32_t { csNone, csRunning, csStopped, csPaused, csWaiting };

class TAVConverter;
using TAVLogEvent = std::function<void(TAVConverter* Sender, int level, const std::string& Log)>;
using TAVProgressEvent = std::function<void(TAVConverter* Sender)>;
using TNotifyEvent = std::function<void(TAVConverter* Sender)>;
// The picture is packed BGRA owned by the conversion; a handler may change it
// in place and set BufferModified to have the changed picture encoded.
using TAVOnVideoBufferEvent =
    std::function<void(TAVConverter* Sender, avlib::TAVBitmap& Bitmap, double timeStamp, bool& BufferModified)>;
// Interleaved samples in the output's format, valid until the handler returns.
using TAVOnAudioBufferEvent = std::function<void(TAVConverter* Sender, void* AudioBuf, int DataSize)>;
using TAVErrorEvent = std::function<void(TAVConverter* Sender, const std::string& errorMsg,
                                         const std::string& lastestErrorLog, bool& Handled)>;

// Runs one conversion at a time through the tool library on a thread of its
// own. OnAudioBuffer, OnVideoBuffer, OnProgress, OnLog, OnError and OnStopped
// run on the UI thread while the conversion waits for them; OnComplete runs on
// the conversion thread. Events are set while no conversion runs.
class TAVConverter : public avlib::IAVLogger {
 public:
  // Loads the media libraries and the tool library; raises the loader's
  // message when one is missing.
  TAVConverter();
  // Stops a running conversion and waits for its thread, serving the UI calls
  // it makes meanwhile; no event is delivered after destruction began.
  ~TAVConverter() override;
  TAVConverter(const TAVConverter&) = delete;
  TAVConverter& operator=(const TAVConverter&) = delete;

  // Settings; setting one copies the given content.
  TAVConvertOptions& ConvertOptions() { return FConvertOptions; }
  void SetConvertOptions(const TAVConvertOptions& options) { FConvertOptions.Assign(options); }
  platform::StringList& InputFiles() { return FInputFiles; }
  void SetInputFiles(const platform::StringList& files) { FInputFiles = files; }
  platform::StringList& OutputFiles() { return FOutputFiles; }
  void SetOutputFiles(const platform::StringList& files) { FOutputFiles = files; }
  avlib::TAVLogLevel LogLevel = avlib::llInfo;
  int32_t VideoBufferEventInterval = 1;  // stored only

  TAVLogEvent OnLog;
  TAVProgressEvent OnProgress;
  TNotifyEvent OnComplete;
  TNotifyEvent OnStopped;  // when the thread of a stopped run ends
  TAVOnVideoBufferEvent OnVideoBuffer;
  TAVOnAudioBufferEvent OnAudioBuffer;
  TAVErrorEvent OnError;

  // True while a conversion thread of this converter runs (a stopped run's
  // thread may still be finishing when State is already csNone).
  bool ThreadRunning() const;
  TAVConvertState State() const { return static_cast<TAVConvertState>(FState.load()); }
  std::string LastErrorMessage() const;
  void SetLastErrorMessage(const std::string& text);
  // Percent converted of the whole input, or of the StartTime/RecordingTime
  // window when one is in effect; 0 when there is nothing to measure against.
  int32_t Progress() const;
  double ConvertedDuration() const { return FConvertedDuration.load(); }
  double Duration() const { return FDuration.load(); }

  // Starts a conversion of `CommandLine`, or of the command line built from
  // the settings when it is empty, and returns at once. Refused while another
  // conversion of this converter runs; waits for a stopped one to end first
  // (at most 2 s, serving its UI calls, else refused).
  // `ASem` is not used.
  void Convert(const std::string& CommandLine = std::string(), void* ASem = nullptr);
  void Stop();    // running or paused -> stopped; the tool library sees it at its next query
  void Pause();   // running -> paused
  void Resume();  // paused -> running

  // As the logger of the conversion thread.
  void DoLog(int level, const std::string& text) override;
  int GetAVLogLevel() override;

 protected:
  virtual void DoStopped();
  virtual void DoError();
  virtual void DoVideoBuffer(AVFrame* frame, double timeStamp, int32_t* modified);
  virtual void DoAudioBuffer(AVFrame* frame);
  virtual void DoComplete();
  virtual void DoProgress();

 private:
  friend class TAVConvertThread;
  friend struct ConverterCallbacks;
  struct RunControl;

  // UI thread only; a run works on copies taken by Convert.
  platform::StringList FInputFiles;
  TAVConvertOptions FConvertOptions;
  platform::StringList FOutputFiles;
  std::string FCommandLine;
  // Written by the UI thread and the conversion, read by both.
  std::atomic<int32_t> FState{csNone};
  std::atomic<double> FConvertedDuration{0};
  std::atomic<double> FDuration{0};
  // The conversion thread only.
  bool FBufferModified = false;
  // The run's thread, the error texts and the handler failure, each with the
  // lock that guards it.
  std::unique_ptr<RunControl> FRun;
};

}  // namespace convert
