// The converter's option tree and the command line it turns into for the tool
// library: BuildCommandLine makes the argument string from input files, output
// files and options; CommandLineToArgs splits such a string into the argument
// vector.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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

}  // namespace convert
